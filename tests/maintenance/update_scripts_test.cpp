// The hand-over to the installation: the scripts as written on disk and the detached
// PowerShell command lines, with the fallback when the program's job forbids breaking away.
#include "maintenance/update_scripts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "core/errors.hpp"
#include "fake_update_platform.hpp"
#include "maintenance/updater.hpp"
#include "support/temp_dir.hpp"

namespace veldan::maintenance {
namespace {

namespace fs = std::filesystem;

const std::string POWERSHELL = "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";

class HandOver : public ::testing::Test {
protected:
    void SetUp() override {
        platform.exe = temp / "Programas" / "VELDAN Zud" / "VELDAN.exe";
        testing::write_file(platform.exe, "running");
        testing::write_file(package, "package");
    }
    Updater updater() { return Updater(UpdateConfig{}, platform); }
    std::string error_of(const std::function<void()>& run) {
        try {
            run();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(sem erro)";
    }

    testing::TempDir temp;
    FakeUpdatePlatform platform;
    fs::path folder = temp / "atualizacoes" / "v0.12.0_build_0008";
    fs::path package = folder / "VELDAN_Setup.exe";
};

TEST_F(HandOver, TheScriptsAreWrittenAsPowerShellReadsThem) {
    const struct {
        const char* kind;
        std::string_view script_name;
        const char* golden;
    } cases[] = {{"installed", INSTALL_SCRIPT_NAME, "instalar_atualizacao.ps1"},
                 {"portable", SWAP_SCRIPT_NAME, "aplicar_atualizacao.ps1"},
                 {"standalone", SWAP_SCRIPT_NAME, "aplicar_atualizacao.ps1"}};
    for (const auto& c : cases) {
        // An earlier script of that name is replaced.
        testing::write_file(folder / c.script_name, "old");
        updater().apply(package, c.kind);
        EXPECT_EQ(testing::read_file(folder / c.script_name),
                  testing::read_file(fs::path(VELDAN_GOLDEN) / c.golden))
            << c.kind;
    }
}

TEST_F(HandOver, TheInstallerScriptStartsDetachedWithItsArguments) {
    const auto answer = updater().apply(package, "installed");
    EXPECT_EQ(answer, (core::Json{{"restarting", true},
                                  {"message", "Instalando a nova versão. O VELDAN será reaberto automaticamente."}}));
    ASSERT_EQ(platform.starts.size(), 1u);
    EXPECT_TRUE(platform.starts[0].break_away);
    EXPECT_EQ(platform.starts[0].program, POWERSHELL);
    const std::string f = folder.string();
    EXPECT_EQ(platform.starts[0].command_line,
              POWERSHELL + " -NoProfile -NonInteractive -ExecutionPolicy Bypass -WindowStyle Hidden -File " + f +
                  "/instalar_atualizacao.ps1 -Wait 4242,17 -Setup " + f + "/VELDAN_Setup.exe -Log " + f +
                  "/VELDAN_Setup.log");
}

TEST_F(HandOver, TheSwapScriptGetsTheExecutableQuotedAndFallsBackWithoutBreakAway) {
    platform.ids = {4242};
    platform.break_away_error = 5;
    const auto answer = updater().apply(package, "portable");
    EXPECT_EQ(answer["message"], "Aplicando a nova versão. O VELDAN será reaberto automaticamente.");
    ASSERT_EQ(platform.starts.size(), 2u);
    EXPECT_TRUE(platform.starts[0].break_away);
    EXPECT_FALSE(platform.starts[1].break_away);
    EXPECT_EQ(platform.starts[0].command_line, platform.starts[1].command_line);
    const std::string f = folder.string();
    EXPECT_EQ(platform.starts[1].command_line,
              POWERSHELL + " -NoProfile -NonInteractive -ExecutionPolicy Bypass -WindowStyle Hidden -File " + f +
                  "/aplicar_atualizacao.ps1 -Wait 4242 -Source " + f + "/VELDAN_Setup.exe -Target \"" +
                  platform.exe.string() + "\"");

    platform.plain_error = 5;
    EXPECT_NE(error_of([&] { updater().apply(package, "standalone"); }), "(sem erro)");
}

TEST_F(HandOver, ADebianPackageIsHandedToTheOperatorWithTheCommandThatInstallsIt) {
    platform.windows = false;
    struct Case {
        fs::path package;
        std::string command;
    };
    const fs::path plain = folder / "veldan_0.12.0_build_0008_amd64.deb";
    const fs::path spaced = temp / "Área de trabalho" / "o'Neil" / "veldan_0.12.0_build_0008_amd64.deb";
    const Case cases[] = {{plain, plain.string()},
                          {spaced, "'" + (temp / "Área de trabalho" / "o'\\''Neil").string() + "/veldan_0.12.0_build_0008_amd64.deb'"}};
    for (const Case& c : cases) {
        testing::write_file(c.package, "package");
        const auto answer = updater().apply(c.package, "deb");
        EXPECT_EQ(answer, (core::Json{{"restarting", false},
                                      {"message", "Pacote verificado em " + c.package.string() +
                                                      ". Para instalar, execute no terminal: sudo apt install " +
                                                      c.command + " e depois abra o VELDAN de novo."},
                                      {"package", c.package.string()}}));
    }
    EXPECT_TRUE(platform.starts.empty());
    EXPECT_FALSE(fs::exists(folder / SWAP_SCRIPT_NAME));
    EXPECT_FALSE(fs::exists(folder / INSTALL_SCRIPT_NAME));
}

TEST_F(HandOver, NothingStartsWhereNoInstallationCanBeHandedOver) {
    EXPECT_EQ(error_of([&] { updater().apply(package, "dev"); }),
              "Executando pelo código-fonte: atualize com git pull.");
    platform.windows = false;
    EXPECT_EQ(error_of([&] { updater().apply(package, "standalone"); }),
              "Atualização automática disponível somente no Windows.");
    EXPECT_TRUE(platform.starts.empty());
    EXPECT_FALSE(fs::exists(folder / SWAP_SCRIPT_NAME));
}

TEST(SwapScript, BacksUpTheExecutableOnceAndRestoresOnlyItsOwnBackup) {
    const std::string script(swap_script());
    const auto backup_copy = script.find("Copy-Item -LiteralPath $Target -Destination $backup");
    ASSERT_NE(backup_copy, std::string::npos);
    // Taken under the guard that makes it happen once, never again after it succeeded.
    const auto guard = script.rfind("if (-not $saved)", backup_copy);
    ASSERT_NE(guard, std::string::npos);
    EXPECT_LT(script.find("$saved = $true", backup_copy), script.find("$Source -Destination $Target"));
    EXPECT_EQ(script.find("Copy-Item -LiteralPath $Target -Destination $backup", backup_copy + 1), std::string::npos);
    EXPECT_NE(script.find("if (-not $swapped -and $saved)"), std::string::npos);
}

}  // namespace
}  // namespace veldan::maintenance
