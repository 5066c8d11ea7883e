#pragma once
// The windows on Linux: GTK 3 with a WebKitGTK web view in each. The splash and the hidden
// workspace show the two variants of the page, both talking to the one bridge. Page calls run
// on threads of their own and their answers come back to the main thread; dialogs open on the
// main thread, modal on the workspace, while the asking call waits. A window shows only once
// its page has loaded, and the end of a job, or a change of it that could not be stored, is
// told on the desktop.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/desktop_api.hpp"
#include "desktop/main_thread.hpp"
#include "desktop/notices.hpp"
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
    std::optional<std::string> choose_save_path(const std::string& proposed_folder, const std::string& proposed_name,
                                                const FileType& type) override;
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
    // The splash's page has loaded: the splash is mapped, still transparent until its page has
    // painted, and the workspace's page starts loading behind it.
    void splash_loaded();
    // A page has painted its first frame (or its view died): its window may be seen.
    void painted(bool splash);
    // Shows the workspace and closes the splash.
    void reveal_workspace();
    void follow_title();
    void job_ended(const JobNotice& notice);
    // Tells the operator, once per failure, of a change the database could not store: a notice
    // on the desktop and a dialog over the windows, which show the job where it was stored.
    void watch_storage();

    // Lets a worker that announces a job's end reach the shell only while it exists.
    struct Link {
        std::mutex mutex;
        GtkShell* shell = nullptr;
    };

    DesktopAPI& api_;
    std::shared_ptr<Link> link_ = std::make_shared<Link>();
    WebKitWebContext* context_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    GtkWidget* splash_ = nullptr;
    GtkWidget* workspace_ = nullptr;
    WebKitWebView* splash_view_ = nullptr;
    WebKitWebView* workspace_view_ = nullptr;
    std::string workspace_page_;
    // The title the page carries while nothing runs; the window keeps its own title then.
    std::string plain_title_;
    bool splash_loaded_ = false;
    bool splash_painted_ = false;
    bool workspace_painted_ = false;
    // Set when the workspace has replaced the splash.
    bool entered_ = false;
    // The page's request to enter, answered once the workspace's page has painted.
    MainThreadTasks::Finish pending_enter_;
    // The pending close after an update was handed over; 0 when none.
    guint close_timer_ = 0;
    guint storage_watch_ = 0;
    std::string storage_failure_told_;
    GtkWidget* storage_dialog_ = nullptr;
    MainThreadTasks tasks_;

    std::mutex calls_mutex_;
    std::condition_variable calls_done_;
    int running_calls_ = 0;
};

}  // namespace veldan::desktop
