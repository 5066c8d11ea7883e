// The real windows on a private X server once an update has been handed over: both close by
// themselves a little after the answer, and the operator's own close is no longer questioned.
// Each scenario runs GTK in a child process of its own, so that no display outlives its test.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <thread>

#include "core/sha256.hpp"
#include "desktop/desktop_api.hpp"
#include "desktop/gtk_shell.hpp"
#include "desktop/page.hpp"
#include "desktop/window_layout.hpp"
#include "fake_update_platform.hpp"
#include "local_https.hpp"
#include "support/temp_dir.hpp"
#include "workflow/manager.hpp"
#include "x_display.hpp"

namespace veldan::desktop {
namespace {

using core::Json;
using Clock = std::chrono::steady_clock;

// Runs `scenario` in a child process; its exit status is the test's verdict, its complaints go
// to standard error.
int in_child(const std::function<int()>& scenario) {
    const pid_t pid = fork();
    if (pid == 0) _exit(scenario());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Ends a window loop that would otherwise wait forever for a window that never closes.
void guard_loop(bool& expired) {
    g_timeout_add_seconds(30, +[](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w != nullptr; w = w->next) gtk_widget_destroy(GTK_WIDGET(w->data));
        g_list_free(windows);
        return G_SOURCE_REMOVE;
    }, &expired);
}

class UpdateWindows : public ::testing::Test {
protected:
    void SetUp() override {
        if (!x_.available()) GTEST_SKIP() << "Xvfb indisponível";
        setenv("DISPLAY", x_.name().c_str(), 1);
        platform_.exe = temp_ / "app" / "VELDAN.exe";
        testing::write_file(platform_.exe, "running");
        platform_.release = temp_ / "release.json";
        testing::write_file(platform_.release, R"({"version": "0.11.2", "build": 7})");
        testing::write_file(server_.root() / "w" / "veldan.exe", "nova");
        const Json manifest{{"version", "0.12.0"},
                            {"build", 8},
                            {"files", {{{"kind", "exe"}, {"name", "veldan.exe"}, {"sha256", core::sha256_hex("nova")}}}}};
        testing::write_file(server_.root() / "w" / "release-manifest.json", manifest.dump());
    }

    testing::XDisplay x_{1280, 800};
    testing::LocalHttps server_;
    testing::TempDir temp_;
    maintenance::FakeUpdatePlatform platform_;
};

TEST_F(UpdateWindows, BothWindowsCloseAfterTheInstallationAnswered) {
    const int verdict = in_child([&] {
        if (!gtk_init_check(nullptr, nullptr)) return 10;
        workflow::WorkflowManager manager(temp_ / "data", false);
        DesktopAPI api(manager, maintenance::Updater(
                                    server_.config({server_.url(testing::SITE, "/w/release-manifest.json")}), platform_));
        GtkShell shell(api, load_embedded_page(), false);
        api.attach(&shell);
        Json answer;
        Clock::time_point answered;
        std::thread page([&] {
            answer = api.call("install_update");
            answered = Clock::now();
        });
        bool expired = false;
        guard_loop(expired);
        shell.run();
        const auto closed = Clock::now();
        page.join();
        api.attach(nullptr);
        if (expired) return 11;
        if (answer["ok"] != true || answer["data"]["restarting"] != true) {
            std::cerr << answer << "\n";
            return 12;
        }
        // The page had its answer well before its windows went.
        if (closed - answered < std::chrono::milliseconds(1000)) return 13;
        return 0;
    });
    EXPECT_EQ(verdict, 0);
}

TEST_F(UpdateWindows, AfterTheHandOverClosingTheWorkspaceAsksNothing) {
    const int verdict = in_child([&] {
        if (!gtk_init_check(nullptr, nullptr)) return 10;
        workflow::WorkflowManager manager(temp_ / "data", false);
        DesktopAPI api(manager);
        GtkShell shell(api, load_embedded_page(), false);
        std::thread page([&] {
            shell.enter_workspace();
            shell.stop_close_confirmation();
            // The operator closes the workspace, the only window left.
            g_idle_add(+[](gpointer) -> gboolean {
                GList* windows = gtk_window_list_toplevels();
                for (GList* w = windows; w != nullptr; w = w->next) {
                    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
                    if (title != nullptr && title == WINDOW_TITLE) {
                        gtk_window_close(GTK_WINDOW(w->data));
                    }
                }
                g_list_free(windows);
                return G_SOURCE_REMOVE;
            }, nullptr);
        });
        bool expired = false;
        guard_loop(expired);
        shell.run();
        page.join();
        return expired ? 11 : 0;
    });
    EXPECT_EQ(verdict, 0);
}

}  // namespace
}  // namespace veldan::desktop
