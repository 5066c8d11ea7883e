// The page's update calls against a real local HTTPS server: the kept manifest, the refusals
// that must come before any download, and the hand-over that closes the windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "core/sha256.hpp"
#include "desktop/desktop_api.hpp"
#include "fake_update_platform.hpp"
#include "fake_windows.hpp"
#include "local_https.hpp"
#include "support/temp_dir.hpp"
#include "workflow/manager.hpp"

namespace veldan::desktop {
namespace {

using core::Json;
namespace fs = std::filesystem;

const std::string PACKAGE = "nova versão do VELDAN";
const Json UP_TO_DATE = {{"ok", true},
                         {"data", {{"restarting", false}, {"message", "O VELDAN já está na versão mais recente."}}}};

class UpdateCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new testing::LocalHttps(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override {
        platform.exe = temp_ / "app" / "VELDAN.exe";
        testing::write_file(platform.exe, "running");
        platform.release = temp_ / "release.json";
        release("0.11.2", 7);
    }

    void release(const std::string& version, int build) {
        testing::write_file(platform.release, Json{{"version", version}, {"build", build}}.dump());
    }

    // A manifest of version 0.12.0 build 8 whose package is `name`, served from its own folder.
    std::string publish(const std::string& folder, const std::string& name = "veldan.exe",
                        const std::string& kind = "exe") {
        testing::write_file(server_->root() / folder / name, PACKAGE);
        const Json manifest{{"version", "0.12.0"},
                            {"build", 8},
                            {"date", "2026-12-01"},
                            {"notes", "Notas"},
                            {"files", {{{"kind", kind}, {"name", name}, {"sha256", core::sha256_hex(PACKAGE)}}}}};
        testing::write_file(server_->root() / folder / "release-manifest.json", manifest.dump());
        return server_->url(testing::SITE, "/" + folder + "/release-manifest.json");
    }

    // Requests for anything in `folder` since the test began.
    std::vector<std::string> requests_in(const std::string& folder) const {
        std::vector<std::string> found;
        for (const auto& line : server_->requests()) {
            if (line.find(" /" + folder + "/") != std::string::npos) found.push_back(line);
        }
        return found;
    }

    void use_sources(std::vector<std::string> sources) {
        api = std::make_unique<DesktopAPI>(manager,
                                           maintenance::Updater(server_->config(std::move(sources)), platform));
        api->attach(&windows);
    }

    fs::path package_path() const {
        return temp_ / "data" / "atualizacoes" / "v0.12.0_build_0008" / "veldan.exe";
    }

    inline static testing::LocalHttps* server_ = nullptr;
    testing::TempDir temp_;
    maintenance::FakeUpdatePlatform platform;
    workflow::WorkflowManager manager{temp_ / "data", false};
    std::unique_ptr<DesktopAPI> api;
    FakeWindows windows;
};

TEST_F(UpdateCalls, TheCheckAnswersWithoutTheManifestAndTheInstallationUsesTheKeptOne) {
    use_sources({publish("kept")});
    const Json checked = api->call("check_updates");
    ASSERT_EQ(checked["ok"], true) << checked;
    EXPECT_EQ(checked["data"],
              (Json{{"available", true}, {"current", "v0.11.2 (build 0007)"}, {"latest", "v0.12.0 (build 0008)"},
                    {"notes", "Notas"}, {"date", "2026-12-01"}, {"source", server_->url(testing::SITE, "/kept/release-manifest.json")},
                    {"kind", "standalone"}, {"can_install", true}}));

    // The published manifest changes; the installation still takes what the page was shown.
    fs::remove(server_->root() / "kept" / "release-manifest.json");
    const Json installed = api->call("install_update");
    EXPECT_EQ(installed, (Json{{"ok", true},
                               {"data",
                                {{"restarting", true},
                                 {"message", "Aplicando a nova versão. O VELDAN será reaberto automaticamente."}}}}));
    EXPECT_EQ(testing::read_file(package_path()), PACKAGE);
    EXPECT_TRUE(windows.confirmation_stopped);
    ASSERT_TRUE(windows.closing_after);
    EXPECT_EQ(windows.closing_after->count(), 1200);
    ASSERT_EQ(platform.starts.size(), 1u);
    EXPECT_NE(platform.starts[0].command_line.find("-Target " + platform.exe.string()), std::string::npos);
    EXPECT_EQ(requests_in("kept").size(), 2u);
}

TEST_F(UpdateCalls, ABusyWorkflowRefusesBeforeAnythingIsAsked) {
    use_sources({publish("busy")});
    fs::create_directories(temp_ / "card");
    testing::write_file(temp_ / "card" / "A001.JPG", "foto");
    fs::create_directories(temp_ / "primary");
    const Json queued = api->call("queue", Json::array({Json{{"source", (temp_ / "card").string()},
                                                             {"primary", (temp_ / "primary").string()},
                                                             {"folder", "Ensaio"}}}));
    ASSERT_EQ(queued["data"]["needs_choice"], false) << queued;
    EXPECT_EQ(api->call("install_update"),
              (Json{{"ok", false},
                    {"error", "Há backups, distribuições ou checagens em andamento. Aguarde terminar para atualizar."}}));
    EXPECT_TRUE(requests_in("busy").empty());
    EXPECT_FALSE(windows.confirmation_stopped);
}

TEST_F(UpdateCalls, WhereNothingCanBeInstalledNothingIsDownloaded) {
    const struct {
        bool windows_system;
        bool development;
        const char* error;
    } cases[] = {{false, false, "A versão publicada não traz o pacote Debian (.deb): ela ainda não pode ser instalada neste Linux."},
                 {false, true, "Atualização automática disponível somente no Windows."},
                 {true, true, "Executando pelo código-fonte: atualize com git pull."}};
    const std::string url = publish("nowhere");
    use_sources({url});
    for (const auto& c : cases) {
        platform.windows = c.windows_system;
        platform.development = c.development;
        const Json checked = api->call("check_updates");
        EXPECT_EQ(checked["data"]["can_install"], false) << checked;
        EXPECT_EQ(api->call("install_update"), (Json{{"ok", false}, {"error", c.error}}));
    }
    for (const auto& request : requests_in("nowhere")) EXPECT_EQ(request.find("veldan.exe"), std::string::npos) << request;
    EXPECT_FALSE(fs::exists(temp_ / "data" / "atualizacoes"));
    EXPECT_TRUE(platform.starts.empty());
}

TEST_F(UpdateCalls, OnLinuxTheVerifiedDebianPackageIsShownAndTheProgramGoesOn) {
    platform.windows = false;
    const std::string name = "veldan_0.12.0_build_0008_amd64.deb";
    use_sources({publish("linux", name, "deb")});
    const Json checked = api->call("check_updates");
    EXPECT_EQ(checked["data"]["kind"], "deb") << checked;
    EXPECT_EQ(checked["data"]["can_install"], true) << checked;

    const fs::path package = temp_ / "data" / "atualizacoes" / "v0.12.0_build_0008" / name;
    for (int call = 0; call < 2; ++call) {
        const Json handed = api->call("install_update");
        ASSERT_EQ(handed["ok"], true) << handed;
        EXPECT_EQ(handed["data"]["restarting"], false);
        EXPECT_EQ(handed["data"]["package"], package.string());
        EXPECT_NE(handed["data"]["message"].get<std::string>().find("sudo apt install " + package.string()),
                  std::string::npos)
            << handed;
        EXPECT_EQ(testing::read_file(package), PACKAGE);
    }
    EXPECT_FALSE(fs::exists(package.string() + ".partial"));
    EXPECT_TRUE(platform.starts.empty());
    EXPECT_FALSE(windows.confirmation_stopped);
    EXPECT_FALSE(windows.closing_after);
}

TEST_F(UpdateCalls, AKeptManifestThatIsNoLongerNewerInstallsNothing) {
    use_sources({publish("stale")});
    ASSERT_EQ(api->call("check_updates")["data"]["available"], true);
    // That version (or a later one) was installed since the check.
    release("0.12.0", 8);
    EXPECT_EQ(api->call("install_update"), UP_TO_DATE);
    EXPECT_FALSE(fs::exists(package_path()));
    EXPECT_TRUE(platform.starts.empty());
    EXPECT_FALSE(windows.confirmation_stopped);
}

TEST_F(UpdateCalls, WithoutAKeptManifestTheInstallationChecksFirst) {
    use_sources({publish("fresh")});
    release("0.12.0", 9);
    EXPECT_EQ(api->call("install_update"), UP_TO_DATE);
    release("0.12.0", 7);
    EXPECT_EQ(api->call("install_update")["data"]["restarting"], true);
    EXPECT_TRUE(fs::exists(package_path()));
}

TEST_F(UpdateCalls, ASecondInstallationIsRefusedWhileTheFirstRuns) {
    // The package never arrives: the first call waits on it until its time limit.
    use_sources({publish("slow", "veldan.hang")});
    ASSERT_EQ(api->call("check_updates")["ok"], true);
    auto first = std::async(std::launch::async, [&] { return api->call("install_update"); });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (requests_in("slow").size() < 2 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(requests_in("slow").size(), 2u);
    EXPECT_EQ(api->call("install_update"), (Json{{"ok", false}, {"error", "Uma atualização já está em andamento."}}));
    const Json failed = first.get();
    EXPECT_EQ(failed["ok"], false) << failed;
    EXPECT_NE(failed["error"], "Uma atualização já está em andamento.");
    EXPECT_FALSE(windows.confirmation_stopped);
    // Once the first has failed, the page may try again.
    EXPECT_NE(api->call("install_update")["error"], "Uma atualização já está em andamento.");
}

}  // namespace
}  // namespace veldan::desktop
