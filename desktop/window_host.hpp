#pragma once
// What the bridge asks of the windows: the switch from the splash to the workspace and the
// native dialogs, modal on the workspace. A dialog blocks only the thread that asked for it.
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
    // The path chosen for a new file proposed as `proposed_name`; nothing when cancelled.
    virtual std::optional<std::string> choose_save_path(const std::string& proposed_name, const FileType& type) = 0;
};

}  // namespace veldan::desktop
