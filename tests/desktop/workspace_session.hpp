#pragma once
// The real veldan application on a private X server, started by WebKitWebDriver with
// automation asked for, its workspace page ready to be used as an operator would.
#include <chrono>
#include <map>
#include <filesystem>
#include <memory>
#include <string>

#include "web_driver.hpp"
#include "x_display.hpp"

namespace veldan::testing {

class WorkspaceSession {
public:
    // Starts the application with its data directory under `local` and waits until the
    // workspace shows; skip_reason() says why nothing could be started on this machine.
    // Throws when the application started but never reached its workspace. `app` and `env`
    // start another build of the application, or with more variables set.
    explicit WorkspaceSession(const std::filesystem::path& local, const std::string& app = VELDAN_APP,
                              const std::map<std::string, std::string>& env = {});

    const std::string& skip_reason() const { return skip_reason_; }
    WebDriver& driver() { return *driver_; }
    // The X server the application shows its windows on.
    const XDisplay& display() const { return x_; }

    // The element's text, empty while it is hidden.
    std::string visible_text(const std::string& id);
    // Replaces what the field holds, as a user selecting it and typing would.
    void fill(const std::string& css, const std::string& text);
    // The id of the job the detail panel shows, as the panel names it.
    std::string shown_job();
    // The state the job's card shows in the list.
    std::string card_state(const std::string& job);
    // Waits until the job's card shows `state`; false when `timeout` passes first.
    bool wait_for_state(const std::string& job, const std::string& state, std::chrono::milliseconds timeout);
    // Keeps a picture of the workspace as it is now among the run's artifacts.
    void keep_screenshot(const std::string& name);

private:
    XDisplay x_;
    std::unique_ptr<WebDriver> driver_;
    std::string skip_reason_;
};

}  // namespace veldan::testing
