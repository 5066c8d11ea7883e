#include "maintenance/link_diagnostic.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/errors.hpp"
#include "maintenance/directory_link.hpp"
#include "support/env_var.hpp"
#include "support/mounts.hpp"
#include "support/temp_dir.hpp"

namespace veldan::maintenance {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* FIXTURE = "VELDAN diagnostic fixture";
constexpr const char* PASSED = "Teste aprovado: o motor rejeitou o link e preservou o arquivo de teste.";

// The test folder lives under TMPDIR, which each test points at a folder of its own.
class LinkProbe : public ::testing::Test {
protected:
    std::vector<std::string> left_behind() const { return testing::list_tree(temp.path()); }

    testing::TempDir temp;
    testing::EnvVar tmpdir{"TMPDIR", temp.path().string()};
};

TEST_F(LinkProbe, TheEngineRefusesARealLinkAndNothingIsLeftBehind) {
    fs::path scanned;
    const DiagnosticResult result = probe_links(false, [&](const fs::path& source) {
        scanned = source;
        // While the engine looks, the test folder holds a real link to the fixture's folder.
        EXPECT_TRUE(fs::is_symlink(source / "link"));
        EXPECT_EQ(testing::read_file(source / "link/preservado.txt"), FIXTURE);
        EXPECT_TRUE(scanned.parent_path().filename().string().starts_with("veldan-link-test-"));
        engine_scan(source);
    });
    EXPECT_EQ(result.status, "passed") << result.message;
    EXPECT_EQ(result.message, PASSED);
    EXPECT_EQ(scanned.parent_path().parent_path(), temp.path());
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

// What a faulty engine would do, and the verdict each earns; the folder goes in every case.
TEST_F(LinkProbe, AnEngineThatFollowsOrTouchesTheLinkFails) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> scan;
        const char* message;
    };
    const std::vector<Case> cases{
        {"accepts the link", [](const fs::path&) {}, "O motor aceitou o link simbólico de teste."},
        {"writes through the link, then refuses it",
         [](const fs::path& source) {
             testing::write_file(source / "link/preservado.txt", "sobrescrito");
             throw core::BackupInputError("Link/junção não suportado na origem: " + (source / "link").string());
         },
         "O arquivo de teste foi alterado."},
        {"refuses the source for another reason",
         [](const fs::path&) { throw core::BackupInputError("Origem não encontrada."); }, "Origem não encontrada."},
        {"fails in an unexpected way", [](const fs::path&) { throw std::runtime_error("falha inesperada"); },
         "falha inesperada"},
    };
    for (const Case& c : cases) {
        const DiagnosticResult result = probe_links(false, c.scan);
        EXPECT_EQ(result.status, "failed") << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_EQ(left_behind(), std::vector<std::string>{}) << c.name;
    }
}

TEST_F(LinkProbe, WindowsRefusingTheLinkForLackOfPrivilegeAsksForAuthorisation) {
    const DiagnosticResult result = probe_links(false, [](const fs::path&) {
        throw std::system_error(ERROR_PRIVILEGE_NOT_HELD, std::system_category());
    });
    EXPECT_EQ(result.status, "permission_required");
    EXPECT_EQ(result.message,
              "O Windows exige autorização para criar o link temporário de teste. A cópia normal continua disponível.");
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

// exFAT has no links: the test says so instead of passing without having tested anything.
TEST(LinkProbeOnExfat, AFileSystemWithoutLinksFailsWithTheSystemsReason) {
    testing::ExfatImage card;
    if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
    testing::EnvVar tmpdir("TMPDIR", card.path().string());
    bool scanned = false;
    const DiagnosticResult result = probe_links(false, [&](const fs::path&) { scanned = true; });
    EXPECT_EQ(result.status, "failed");
    EXPECT_TRUE(result.message.starts_with("Não foi possível criar o link de teste: ")) << result.message;
    EXPECT_FALSE(scanned);
    EXPECT_EQ(testing::list_tree(card.path()), std::vector<std::string>{});
}

// The elevation prompt, as Windows answers it; what it was asked is kept.
class FakeElevation : public ElevationPlatform {
public:
    struct Process : ElevatedProcess {
        bool ends = true;
        ExitStatus status;
        bool wait(std::chrono::milliseconds) override { return ends; }
        ExitStatus exit_status() override { return status; }
    };

    std::uint32_t error = 0;
    bool hands_back_process = true;
    bool ends = true;
    ExitStatus status;
    std::vector<std::string> asked;

    ElevationLaunch start_as_administrator(const std::string& program, const std::string& parameters,
                                           const std::string& directory) override {
        asked.push_back(program + "|" + parameters + "|" + directory);
        ElevationLaunch launch;
        launch.error = error;
        if (error == 0 && hands_back_process) {
            auto process = std::make_unique<Process>();
            process->ends = ends;
            process->status = status;
            launch.process = std::move(process);
        }
        return launch;
    }
};

const auto NEEDS_PRIVILEGE = [](const fs::path&) {
    throw std::system_error(ERROR_PRIVILEGE_NOT_HELD, std::system_category());
};

TEST_F(LinkProbe, TheRunnerTakesOnlyABooleanAndAnAuthorisedRunOnlyAfterOneAskedForIt) {
    FakeElevation windows;
    Diagnostics runner(&windows, "/opt/veldan/veldan");
    for (const Json& bad : {Json("true"), Json(1), Json(nullptr), Json::array()}) {
        try {
            runner.run(bad);
            ADD_FAILURE() << bad.dump();
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Autorização inválida.") << bad.dump();
        }
    }
    try {
        runner.run(true);
        ADD_FAILURE() << "an authorised run without an ordinary one first";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Execute primeiro o diagnóstico normal.");
    }
    EXPECT_TRUE(windows.asked.empty());
    EXPECT_EQ(runner.run(false).status, "passed");
    EXPECT_THROW(runner.run(true), std::runtime_error);
}

TEST_F(LinkProbe, TheAuthorisedRunReportsHowTheElevatedCopyEnded) {
    struct Case {
        const char* name;
        std::uint32_t error;
        bool ends;
        std::uint32_t code;
        const char* status;
        const char* message;
        bool asks_again;  // whether a further authorised run is accepted without an ordinary one
    };
    const std::vector<Case> cases{
        {"passed", 0, true, 0, "passed", "Teste autorizado aprovado: link rejeitado e arquivo de teste preservado.",
         false},
        {"lacks the privilege too", 0, true, 77, "failed", "O teste autorizado falhou (código 77).", false},
        {"declined", ERROR_CANCELLED_BY_OPERATOR, true, 0, "cancelled",
         "Autorização cancelada. Você pode continuar usando o VELDAN.", true},
        {"still running", 0, false, 0, "failed",
         "O diagnóstico não terminou no prazo. Aguarde antes de tentar novamente.", false},
    };
    for (const Case& c : cases) {
        FakeElevation windows;
        windows.error = c.error;
        windows.ends = c.ends;
        windows.status.code = c.code;
        Diagnostics runner(&windows, "/opt/veldan/veldan", NEEDS_PRIVILEGE);
        ASSERT_EQ(runner.run(false).status, "permission_required") << c.name;
        const DiagnosticResult result = runner.run(true);
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        ASSERT_EQ(windows.asked.size(), 1u) << c.name;
        EXPECT_EQ(windows.asked[0], "/opt/veldan/veldan|--diagnose-links|/opt/veldan") << c.name;
        if (c.asks_again) {
            EXPECT_EQ(runner.run(true).status, c.status) << c.name;
        } else {
            EXPECT_THROW(runner.run(true), std::runtime_error) << c.name;
        }
    }
}

TEST_F(LinkProbe, AnElevationThatFailsOtherwiseIsAnError) {
    FakeElevation windows;
    Diagnostics runner(&windows, "/opt/veldan/veldan", NEEDS_PRIVILEGE);
    runner.run(false);
    windows.error = 5;  // access denied
    EXPECT_THROW(runner.run(true), std::system_error);
    // The failed launch cleared the flag: the operator starts over with an ordinary run.
    EXPECT_THROW(runner.run(true), std::runtime_error);

    runner.run(false);
    windows.error = 0;
    windows.hands_back_process = false;
    try {
        runner.run(true);
        ADD_FAILURE() << "no process handed back";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Windows não retornou o processo de diagnóstico.");
    }
}

// Where nothing is there to authorise, the runner says so.
TEST_F(LinkProbe, WithoutAnElevationPromptTheAuthorisedRunExplainsItself) {
    Diagnostics runner(nullptr, "/usr/bin/veldan", NEEDS_PRIVILEGE);
    runner.run(false);
    const DiagnosticResult result = runner.run(true);
    EXPECT_EQ(result.status, "failed");
    EXPECT_EQ(result.message, "A autorização integrada está disponível no Windows.");
}

TEST_F(LinkProbe, ASecondRunWhileOneIsGoingIsRefusedAtOnce) {
    std::promise<void> scanning;
    std::promise<void> release;
    auto released = release.get_future().share();
    Diagnostics runner(nullptr, "/usr/bin/veldan", [&](const fs::path& source) {
        scanning.set_value();
        released.wait();
        engine_scan(source);
    });
    auto first = std::async(std::launch::async, [&] { return runner.run(false); });
    scanning.get_future().wait();
    try {
        runner.run(false);
        ADD_FAILURE() << "two runs at once";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Já existe um diagnóstico em andamento.");
    }
    release.set_value();
    EXPECT_EQ(first.get().status, "passed");
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

}  // namespace
}  // namespace veldan::maintenance
