#pragma once
// WebKitWebDriver driving the application's workspace page over plain WebDriver HTTP calls:
// find an element, type, click, run a script. The application is started by the driver.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace veldan::testing {

class WebDriver {
public:
    // Starts the driver with `env` added to its environment, which the application inherits;
    // available() is false when the driver is not installed or does not start.
    explicit WebDriver(const std::map<std::string, std::string>& env);
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    bool available() const { return port_ > 0; }

    // Starts `binary` with `args` and attaches to the page it offers.
    void start_session(const std::string& binary, const std::vector<std::string>& args);
    void end_session();

    // The element's reference; throws when nothing matches.
    std::string find(const std::string& css);
    void type(const std::string& css, const std::string& text);
    void clear(const std::string& css);
    void click(const std::string& css);
    // Presses `keys` one after the other on whatever has the focus, as a keyboard would
    // (WebDriver key codes: "\uE007" Enter, "\uE004" Tab, "\uE00C" Escape).
    void press(const std::string& keys);
    // Resizes the window the page is shown in.
    void resize(int width, int height);
    // Runs `body` (a function body, `arguments` available) in the page and returns its value.
    core::Json script(const std::string& body, const core::Json& args = core::Json::array());
    // Saves what the page shows now as PNG. Under automation the view is painted for the
    // driver, so this is the reliable picture of the page, not the X screen.
    void screenshot(const std::filesystem::path& png);
    // Polls `body` until it returns true; false when `timeout` passes first.
    bool wait_until(const std::string& body, std::chrono::milliseconds timeout);

private:
    core::Json request(const std::string& method, const std::string& path, const core::Json& body = nullptr);

    int pid_ = -1;
    int port_ = 0;
    std::string session_;
};

}  // namespace veldan::testing
