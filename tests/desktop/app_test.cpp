// The real veldan application on a private X server: it boots through the splash into the
// workspace, a second start brings the first forward, and it ends cleanly. Without a display
// it fails the way a start-up failure must.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include "app_process.hpp"
#include "support/temp_dir.hpp"
#include "workflow/db.hpp"
#include "workflow/process_lock.hpp"
#include "workflow/sample_job.hpp"
#include "x_display.hpp"

namespace veldan::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* SPLASH = "VELDAN \u2014 Inicializando";
constexpr const char* WORKSPACE = "VELDAN Zud Iriza \u2014 C\u00f3pia \u2022 Backup \u2022 Verifica\u00e7\u00e3o";

std::optional<testing::XWindow> shown(const testing::XDisplay& x, const std::string& title) {
    for (const auto& window : x.top_windows()) {
        if (window.mapped && window.title == title) return window;
    }
    return std::nullopt;
}

TEST(App, BootsIntoTheWorkspaceAndEndsCleanly) {
    testing::XDisplay x(1280, 800);
    if (!x.available()) GTEST_SKIP() << "Xvfb could not start";
    testing::TempDir temp;
    const std::map<std::string, std::string> env{
        {"DISPLAY", x.name()}, {"WAYLAND_DISPLAY", ""}, {"LOCALAPPDATA", (temp / "local").string()}};
    testing::AppProcess app(env, temp / "first.err");

    // The workspace shows only after the splash page ran every boot phase and asked for it.
    bool splash_seen = false;
    bool splash_icon = false;
    std::optional<testing::XWindow> workspace;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline && !app.wait_for(0ms)) {
        if (const auto splash = shown(x, SPLASH)) {
            splash_seen = true;
            splash_icon = splash->has_icon;
        }
        workspace = shown(x, WORKSPACE);
        if (workspace && !shown(x, SPLASH)) break;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(workspace) << "workspace never shown; splash seen: " << splash_seen << "\n" << app.err();
    EXPECT_FALSE(shown(x, SPLASH));
    // What the menu entry's StartupWMClass names, and the symbol in the task switcher.
    EXPECT_EQ(workspace->wm_class, "veldan.veldan");
    EXPECT_TRUE(workspace->has_icon);
    EXPECT_TRUE(!splash_seen || splash_icon);
    // 1280 × 800: 1240 × 720, centred.
    EXPECT_EQ(workspace->width, 1240);
    EXPECT_EQ(workspace->height, 720);
    EXPECT_EQ(workspace->x, 20);
    EXPECT_EQ(workspace->y, 40);

    // Let the page paint and poll once, then keep what the operator would see.
    std::this_thread::sleep_for(3s);
    const fs::path screenshot = fs::path(VELDAN_ARTIFACTS) / "veldan-workspace.png";
    EXPECT_GT(x.screenshot(screenshot), 16u) << "a blank screen";
    std::cout << "screenshot: " << screenshot << "\n";

    // A second start on the same data directory hands over to the first and leaves.
    testing::AppProcess second(env, temp / "second.err");
    EXPECT_EQ(second.wait_for(30s), 0) << second.err();
    EXPECT_EQ(second.err(), "");
    EXPECT_TRUE(shown(x, WORKSPACE));

    // The link test started the way the elevation prompt starts it answers with its own exit
    // status, not the open window's, and leaves nothing in its temporary folder.
    fs::create_directories(temp / "tmp");
    auto with_tmp = env;
    with_tmp["TMPDIR"] = (temp / "tmp").string();
    testing::AppProcess diagnostic(with_tmp, temp / "diagnostic.err", {"--diagnose-links"});
    EXPECT_EQ(diagnostic.wait_for(60s), 0) << diagnostic.err();
    EXPECT_EQ(testing::list_tree(temp / "tmp"), std::vector<std::string>{});
    EXPECT_TRUE(shown(x, WORKSPACE));

    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0) << app.err();
    EXPECT_FALSE(fs::exists(temp / "local/VELDAN/veldan.sock"));
    EXPECT_TRUE(workflow::ProcessLock::try_acquire(temp / "local/VELDAN"));
}

TEST(App, WithoutADisplayFailsPointingToTheCommandLine) {
    testing::TempDir temp;
    testing::AppProcess app({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"LOCALAPPDATA", temp.path().string()}},
                            temp / "app.err");
    EXPECT_EQ(app.wait_for(60s), 1);
    const std::string err = app.err();
    EXPECT_EQ(
        err.rfind("Não foi possível iniciar o VELDAN Zud Iriza.\n\nWindowHostUnavailable: Nenhuma sessão gráfica", 0),
        0u)
        << err;
    EXPECT_NE(err.find("veldan-cli"), std::string::npos);
    const fs::path log = temp / "VELDAN/logs/falhas_inicializacao.log";
    EXPECT_NE(err.find("\n\nLog: " + log.string() + "\n"), std::string::npos) << err;
    EXPECT_NE(testing::read_file(log).find("WindowHostUnavailable: Nenhuma sessão gráfica"), std::string::npos);
}

// Without a display and without a data directory the link test still runs: it needs neither.
// Any other command line is a normal start.
TEST(App, TheLinkTestRunsAloneWithoutADisplay) {
    testing::TempDir temp;
    fs::create_directories(temp / "tmp");
    const std::map<std::string, std::string> env{{"DISPLAY", ""},
                                                 {"WAYLAND_DISPLAY", ""},
                                                 {"LOCALAPPDATA", (temp / "local").string()},
                                                 {"TMPDIR", (temp / "tmp").string()}};
    testing::AppProcess diagnostic(env, temp / "diagnostic.err", {"--diagnose-links"});
    EXPECT_EQ(diagnostic.wait_for(60s), 0) << diagnostic.err();
    EXPECT_EQ(diagnostic.err(), "");
    EXPECT_FALSE(fs::exists(temp / "local"));
    EXPECT_EQ(testing::list_tree(temp / "tmp"), std::vector<std::string>{});

    testing::AppProcess normal(env, temp / "normal.err", {"--diagnose-links", "--outro"});
    EXPECT_EQ(normal.wait_for(60s), 1);
    EXPECT_NE(normal.err().find("Nenhuma sessão gráfica"), std::string::npos) << normal.err();
}

// Help asked from a terminal is answered there: no window, no data directory, no lock.
TEST(App, HelpIsAnsweredWithoutAWindow) {
    testing::TempDir temp;
    for (const char* asked : {"--help", "-h"}) {
        testing::AppProcess help({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"LOCALAPPDATA", (temp / "local").string()}},
                                 temp / "help.err", {asked});
        EXPECT_EQ(help.wait_for(60s), 0) << help.err();
        EXPECT_EQ(help.err(), "");
        EXPECT_FALSE(fs::exists(temp / "local")) << asked;
    }
}

TEST(App, ADataDirectoryAlreadyInUseIsNotOpenedTwice) {
    testing::TempDir temp;
    fs::create_directories(temp / "VELDAN");
    const auto held = workflow::ProcessLock::try_acquire(temp / "VELDAN");
    ASSERT_TRUE(held);
    testing::AppProcess app({{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"LOCALAPPDATA", temp.path().string()}},
                            temp / "app.err");
    EXPECT_EQ(app.wait_for(60s), 0);
    EXPECT_EQ(app.err(), "O VELDAN Zud Iriza já está aberto.\n");
    EXPECT_FALSE(fs::exists(temp / "VELDAN/logs"));
}

// The database refuses every change of a queued job's row: the job cannot start, nor end in
// error, and the windows show it still queued. A dialog says so over them.
TEST(App, AChangeTheDatabaseRefusesIsToldInAWindow) {
    testing::XDisplay x(1280, 800);
    if (!x.available()) GTEST_SKIP() << "Xvfb could not start";
    testing::TempDir temp;
    fs::create_directories(temp / "card/DCIM");
    testing::write_file(temp / "card/DCIM/IMG_0001.JPG", "foto");
    {
        const workflow::WorkflowDB db(temp / "local/VELDAN");
        workflow::JobRecord job = workflow::testing::sample_job();
        job.request.source = (temp / "card").string();
        job.request.primary = (temp / "principal").string();
        job.request.destinations = {};
        job.request.source_volume.reset();
        db.save(job);
        db.connection([](workflow::Connection& connection) {
            connection.execute("CREATE TRIGGER refuse_changes BEFORE UPDATE ON operations "
                               "BEGIN SELECT RAISE(ABORT, 'alteração recusada'); END;");
        });
    }
    const std::map<std::string, std::string> env{
        {"DISPLAY", x.name()}, {"WAYLAND_DISPLAY", ""}, {"LOCALAPPDATA", (temp / "local").string()}};
    testing::AppProcess app(env, temp / "app.err");
    std::optional<testing::XWindow> dialog;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (!dialog && std::chrono::steady_clock::now() < deadline && !app.wait_for(0ms)) {
        dialog = shown(x, "Falha ao gravar o trabalho");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(dialog) << app.err();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_for(60s), 0) << app.err();
    EXPECT_EQ(workflow::WorkflowDB(temp / "local/VELDAN").load().at(0).state, workflow::QUEUED);
}

}  // namespace
}  // namespace veldan::desktop
