#pragma once
// The windows on Linux: GTK 3 with a WebKitGTK web view in each. The splash and the hidden
// workspace show the two variants of the page, both talking to the one bridge. Page calls run
// on threads of their own and their answers come back to the main thread; dialogs open on the
// main thread, modal on the workspace, while the asking call waits.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop_api.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/window_host.hpp"

namespace veldan::desktop {

class GtkShell final : public WindowHost {
public:
    // Creates both windows (GTK must be initialised). With `automation` a WebDriver session may
    // drive the workspace page, for end-to-end tests.
    GtkShell(DesktopAPI& api, const std::string& page, bool automation);
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Runs the window loop until the last window is gone, then waits for the calls still
    // running; nothing is answered after that.
    void run();

    // From any thread: raises the workspace (or the splash while the program boots). False when
    // there is no window to raise.
    bool bring_forward();

    void enter_workspace() override;
    std::vector<std::string> choose_folder() override;
    std::vector<std::string> choose_files() override;
    std::optional<std::string> choose_save_path(const std::string& proposed_name, const FileType& type) override;
    void stop_close_confirmation() override;
    void close_windows_after(std::chrono::milliseconds delay) override;

private:
    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer self);
    void start_call(std::string message, WebKitScriptMessageReply* reply, JSCContext* context);
    // The paths of a file dialog on the workspace, opened on the main thread; empty when the
    // operator cancelled or the windows went away first.
    std::vector<std::string> run_chooser(GtkFileChooserAction action, const char* title, const char* accept,
                                         std::function<void(GtkFileChooser*)> setup);
    void window_gone(GtkWidget* window);

    DesktopAPI& api_;
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    GtkWidget* splash_ = nullptr;
    GtkWidget* workspace_ = nullptr;
    WebKitWebView* workspace_view_ = nullptr;
    bool entered_ = false;
    // The pending close after an update was handed over; 0 when none.
    guint close_timer_ = 0;
    MainThreadTasks tasks_;

    std::mutex calls_mutex_;
    std::condition_variable calls_done_;
    int running_calls_ = 0;
};

}  // namespace veldan::desktop
