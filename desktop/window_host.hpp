#pragma once
// What the bridge asks of the windows: the switch from the splash to the workspace and the
// native dialogs, modal on the workspace. A dialog blocks only the thread that asked for it.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace veldan::desktop {

// One entry of a save dialog's type list.
struct FileType {
    std::string label;    // "Relatório JSON (*.json)"
    std::string pattern;  // "*.json"
};

class WindowHost {
public:
    virtual ~WindowHost() = default;
    // Shows the workspace window, then destroys the splash window.
    virtual void enter_workspace() = 0;
    // The paths chosen, as the dialog gives them; empty when the operator cancelled.
    virtual std::vector<std::string> choose_folder() = 0;
    virtual std::vector<std::string> choose_files() = 0;
    // The path chosen for a new file proposed as `proposed_name`, the dialog opening in
    // `proposed_folder` when that is an existing folder and in the user's documents otherwise;
    // nothing when cancelled.
    virtual std::optional<std::string> choose_save_path(const std::string& proposed_folder,
                                                        const std::string& proposed_name, const FileType& type) = 0;

    // Once an update has been handed over, from any thread; a host without windows has nothing
    // to do. From now on closing a window no longer asks the operator first.
    virtual void stop_close_confirmation() {}
    // After the delay, destroys the workspace window and then the splash window without asking.
    virtual void close_windows_after(std::chrono::milliseconds) {}
};

}  // namespace veldan::desktop
