// The workspace page used as an operator would, through WebDriver: a folder backed up to a
// primary folder and a further destination until the job is verified, then the same event
// folder again, which the page resolves with a new sequential folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/temp_dir.hpp"
#include "web_driver.hpp"
#include "x_display.hpp"

namespace veldan::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool workspace_shown(const testing::XDisplay& x) {
    for (const auto& window : x.top_windows()) {
        if (window.mapped &&
            window.title == "VELDAN Zud Iriza \u2014 C\u00f3pia \u2022 Backup \u2022 Verifica\u00e7\u00e3o") {
            return true;
        }
    }
    return false;
}

std::string visible_text(testing::WebDriver& driver, const std::string& id) {
    return driver.script("const e = document.getElementById(arguments[0]); return e.hidden ? '' : e.textContent;",
                         core::Json::array({id}));
}

TEST(WorkspacePage, BacksUpAFolderToAPrimaryAndAFurtherDestination) {
    testing::XDisplay x(1280, 800);
    if (!x.available()) GTEST_SKIP() << "Xvfb could not start";
    testing::TempDir temp;
    std::string photo(6 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>((i * 131) % 251);
    testing::write_file(temp / "card/DCIM/100/IMG_0001.JPG", photo);
    testing::write_file(temp / "card/DCIM/100/IMG_0002.JPG", "segunda");
    testing::write_file(temp / "card/Áudio/entrevista.wav", "som");
    fs::create_directories(temp / "primary");
    fs::create_directories(temp / "second");

    testing::WebDriver driver(
        {{"DISPLAY", x.name()}, {"WAYLAND_DISPLAY", ""}, {"LOCALAPPDATA", (temp / "local").string()}});
    if (!driver.available()) GTEST_SKIP() << "WebKitWebDriver is not installed";
    driver.start_session(VELDAN_APP, {"--automation"});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!workspace_shown(x) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(workspace_shown(x)) << "the splash never entered the workspace";
    // The view learns its window's size a moment after the window shows.
    ASSERT_TRUE(driver.wait_until("return innerWidth >= 850 && innerHeight >= 560", 30s));

    // A failure of the backend reaches the operator with its own text.
    driver.type("#source", (temp / "no-card").string());
    driver.type("#primary", (temp / "primary").string());
    driver.click("#preview");
    ASSERT_TRUE(driver.wait_until("return document.querySelector('#form-message.error') !== null", 30s));
    EXPECT_NE(visible_text(driver, "form-message").find("No such file or directory"), std::string::npos);

    driver.clear("#source");
    driver.type("#source", (temp / "card").string());
    driver.click("#add-destination");
    driver.type("#destinations input", (temp / "second").string());
    driver.type("#folder", "Casamento Ana");
    driver.type("#client", "Ana & Rui");
    driver.click("#preview");
    ASSERT_TRUE(driver.wait_until("return !document.getElementById('preview-box').hidden", 30s));
    EXPECT_EQ(driver.script("return document.querySelector('#preview-box .kpi b').textContent"), "3");

    driver.click("#enqueue");
    ASSERT_TRUE(driver.wait_until("return document.querySelector('.job[data-state=VERIFIED]') !== null", 120s))
        << visible_text(driver, "jobs");
    ASSERT_TRUE(driver.wait_until("return document.querySelectorAll('#events li').length > 3", 30s));
    EXPECT_NE(visible_text(driver, "detail-body").find("Pode ser ejetado"), std::string::npos);
    driver.screenshot(fs::path(VELDAN_ARTIFACTS) / "veldan-job-verified.png");
    for (const char* root : {"primary", "second"}) {
        const fs::path copy = temp / root / "Casamento Ana";
        EXPECT_EQ(testing::read_file(copy / "DCIM/100/IMG_0001.JPG"), photo) << root;
        EXPECT_EQ(testing::read_file(copy / "Áudio/entrevista.wav"), "som") << root;
    }

    // The same event folder again: the page asks before anything is created.
    driver.click("#detail-close");
    driver.click("#enqueue");
    ASSERT_TRUE(driver.wait_until("return !document.getElementById('choice-box').hidden", 30s));
    driver.screenshot(fs::path(VELDAN_ARTIFACTS) / "veldan-folder-choice.png");
    driver.click("#choice-box button.primary");
    ASSERT_TRUE(driver.wait_until("return document.querySelectorAll('.job[data-state=VERIFIED]').length === 2", 120s))
        << visible_text(driver, "jobs");
    EXPECT_EQ(testing::read_file(temp / "second/Casamento Ana_002/DCIM/100/IMG_0002.JPG"), "segunda");
    driver.end_session();
}

}  // namespace
}  // namespace veldan::desktop
