// The workspace window's title, as the window manager and the task bar read it from the X
// server: the page's own title while the page gives one, the window's fixed title otherwise.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"
#include "workspace_session.hpp"

namespace veldan::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* WORKSPACE = "VELDAN Zud Iriza \u2014 C\u00f3pia \u2022 Backup \u2022 Verifica\u00e7\u00e3o";
constexpr const char* PROGRESS = "42% \u00b7 Copiando \u00b7 VELDAN Zud Iriza";

bool title_shown(const testing::XDisplay& x, const std::string& title) {
    for (const auto& window : x.top_windows()) {
        if (window.mapped && window.title == title) return true;
    }
    return false;
}

bool wait_for_title(const testing::XDisplay& x, const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (title_shown(x, title)) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(WorkspaceWindow, TitleFollowsThePageAndFallsBackToItsOwn) {
    testing::TempDir temp;
    testing::WorkspaceSession session(temp / "local");
    if (!session.skip_reason().empty()) GTEST_SKIP() << session.skip_reason();
    const auto& x = session.display();
    // From here on only this test names the page: the page's own refreshes cannot undo a title
    // before it is read.
    const std::string plain = session.driver().script(
        "const plain = document.title;"
        "if (!document.querySelector('title')) document.head.appendChild(document.createElement('title'));"
        "Object.defineProperty(document, 'title', {configurable: true, get() {"
        "  return document.querySelector('title').textContent; }, set(value) {}});"
        "return plain;");
    const auto set_title = [&](const std::string& title) {
        session.driver().script("document.querySelector('title').textContent = arguments[0]; return true;",
                                core::Json::array({title}));
    };

    set_title(PROGRESS);
    EXPECT_TRUE(wait_for_title(x, PROGRESS));
    session.keep_screenshot("window-title-progress");

    // Nothing runs: the page's plain title gives the window its fixed title back.
    set_title(plain);
    EXPECT_TRUE(wait_for_title(x, WORKSPACE));

    set_title("Fotos <b>&amp; \"v\u00eddeos\"");
    EXPECT_TRUE(wait_for_title(x, "Fotos <b>&amp; \"v\u00eddeos\""));
    set_title("");
    EXPECT_TRUE(wait_for_title(x, WORKSPACE)) << "an empty title leaves the window nameless";
}

}  // namespace
}  // namespace veldan::desktop
