#include "workspace_session.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

namespace veldan::testing {

namespace {

using namespace std::chrono_literals;

constexpr const char* WORKSPACE_TITLE = "VELDAN Zud Iriza \u2014 C\u00f3pia \u2022 Backup \u2022 Verifica\u00e7\u00e3o";
constexpr const char* DETAIL_PREFIX = "Trabalho ";

bool workspace_shown(const XDisplay& x) {
    for (const auto& window : x.top_windows()) {
        if (window.mapped && window.title == WORKSPACE_TITLE) return true;
    }
    return false;
}

}  // namespace

WorkspaceSession::WorkspaceSession(const std::filesystem::path& local, const std::string& app,
                                   const std::map<std::string, std::string>& env)
    : x_(1280, 800) {
    if (!x_.available()) {
        skip_reason_ = "Xvfb could not start";
        return;
    }
    std::map<std::string, std::string> variables{
        {"DISPLAY", x_.name()},
        {"WAYLAND_DISPLAY", ""},
        {"LOCALAPPDATA", local.string()},
        {"VELDAN_AUTOMATION", "1"},
        // A Brazilian operator's session: the system's own messages (a missing folder) come in
        // Portuguese, as they reach the page unchanged. The C.UTF-8 locale is always there;
        // LANGUAGE picks the translations, which libc-l10n installs.
        {"LC_ALL", ""},
        {"LC_MESSAGES", ""},
        {"LANG", "C.UTF-8"},
        {"LANGUAGE", "pt_BR"}};
    variables.insert(env.begin(), env.end());
    driver_ = std::make_unique<WebDriver>(variables);
    if (!driver_->available()) {
        skip_reason_ = "WebKitWebDriver is not installed";
        return;
    }
    driver_->start_session(app, {});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!workspace_shown(x_) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    if (!workspace_shown(x_)) throw std::runtime_error("the splash never entered the workspace");
    // The view learns its window's size a moment after the window shows.
    if (!driver_->wait_until("return innerWidth >= 850 && innerHeight >= 560", 30s)) {
        throw std::runtime_error("the workspace view never took its window's size");
    }
}

std::string WorkspaceSession::visible_text(const std::string& id) {
    return driver_->script("const e = document.getElementById(arguments[0]); return e.hidden ? '' : e.textContent;",
                           core::Json::array({id}));
}

void WorkspaceSession::fill(const std::string& css, const std::string& text) {
    driver_->clear(css);
    driver_->type(css, text);
}

std::string WorkspaceSession::shown_job() {
    const std::string shown = visible_text("detail-id");
    if (shown.rfind(DETAIL_PREFIX, 0) != 0) throw std::runtime_error("no job in the detail panel: " + shown);
    return shown.substr(std::string(DETAIL_PREFIX).size());
}

std::string WorkspaceSession::card_state(const std::string& job) {
    return driver_->script(
        "const card = document.querySelector(`.job[data-id=\"${arguments[0]}\"]`); return card ? card.dataset.state : '';",
        core::Json::array({job}));
}

bool WorkspaceSession::wait_for_state(const std::string& job, const std::string& state,
                                      std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (card_state(job) == state) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

void WorkspaceSession::keep_screenshot(const std::string& name) {
    driver_->screenshot(std::filesystem::path(VELDAN_ARTIFACTS) / name);
}

}  // namespace veldan::testing
