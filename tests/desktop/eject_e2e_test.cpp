// Ejecting a verified card from its job in the real window: an exFAT card on a loop device that
// a described sysfs shows as a USB card reader, backed up, then ejected from the job's detail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/fake_linux_system.hpp"
#include "support/mounts.hpp"
#include "support/temp_dir.hpp"
#include "workspace_session.hpp"

namespace veldan::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* READER = "/devices/pci0000:00/0000:00:14.0/usb1/1-3";
// The reader's disk keeps the loop device's name, so its label is read from the real node.
constexpr const char* SLOT_FOLDER = "/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/host7/target7:0:0/7:0:0:0/block/";

TEST(EjectE2E, AVerifiedCardIsEjectedFromItsJobAndTheOperatorIsToldSo) {
    testing::ExfatImage card(64ULL << 20, {"EOS_DIGITAL", "0x5EED0001"});
    if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
    testing::write_file(card.path() / "DCIM/100CANON/IMG_0001.CR3", std::string(400000, 'r'));
    testing::write_file(card.path() / "DCIM/100CANON/IMG_0002.CR3", "segunda");
    struct stat node {};
    ASSERT_EQ(::stat(card.loop_device().c_str(), &node), 0);
    devices::FakeLinuxSystem machine;
    machine.add_usb_device(READER);
    machine.add_disk(SLOT_FOLDER + fs::path(card.loop_device()).filename().string(), {::major(node.st_rdev), ::minor(node.st_rdev)}, true, "SD Reader");

    testing::TempDir temp;
    fs::create_directories(temp / "primary");
    testing::WorkspaceSession page(temp / "local", VELDAN_TEST_APP, {{"VELDAN_TEST_SYSFS", machine.paths().sys}});
    if (!page.skip_reason().empty()) GTEST_SKIP() << page.skip_reason();
    auto& driver = page.driver();

    // The card is among the drives the page offers.
    driver.click("#refresh-volumes");
    ASSERT_TRUE(driver.wait_until("return document.getElementById('volumes').textContent.includes('EOS_DIGITAL')", 30s))
        << page.visible_text("volumes");
    // Named by its label and mount point; the system's own disk is offered as a destination only.
    const std::string shown = ".volume[data-root=\"" + card.path().string() + "\"] ";
    EXPECT_EQ(driver.script("return document.querySelector('" + shown + ".volume-name').textContent"), "EOS_DIGITAL");
    EXPECT_EQ(driver.script("return document.querySelector('" + shown + ".volume-root').textContent"), card.path().string());
    EXPECT_EQ(driver.script("return Array.from(document.querySelectorAll('.volume[data-root=\"/\"] button'), (b) => b.textContent)"),
              core::Json::array({"Destino"}));
    page.keep_screenshot("e2e-drives.png");

    page.fill("#source", card.path().string());
    page.fill("#primary", (temp / "primary").string());
    driver.type("#folder", "Ensaio");
    driver.click("#enqueue");
    ASSERT_TRUE(driver.wait_until("return !document.getElementById('detail').hidden", 30s))
        << page.visible_text("form-message");
    const std::string job = page.shown_job();
    ASSERT_TRUE(page.wait_for_state(job, "VERIFIED", 120s)) << page.visible_text("jobs");

    const char* eject = "#detail-controls [data-control=eject_card]";
    ASSERT_TRUE(driver.wait_until(std::string("return !document.querySelector('") + eject + "').disabled", 30s));
    driver.click(eject);
    ASSERT_TRUE(driver.wait_until("return !document.getElementById('eject-answer').hidden", 60s));
    EXPECT_EQ(page.visible_text("eject-answer"), "Ejeção confirmada: a unidade " + card.path().string() +
                                                     " não está mais montada. O cartão pode ser retirado.");
    EXPECT_EQ(driver.script("return document.getElementById('eject-answer').className"), "eject-answer ok");
    // The verdict follows, and a second ejection is not offered for a card that is gone.
    EXPECT_TRUE(driver.wait_until("return document.querySelector('#detail-summary .verdict-card').textContent === "
                                  "'Cartão ejetado: pode retirá-lo e formatá-lo'",
                                  10s))
        << page.visible_text("detail-summary");
    EXPECT_EQ(driver.script(std::string("return document.querySelector('") + eject + "').disabled"), true);
    EXPECT_FALSE(card.mounted());
    EXPECT_EQ(testing::read_file(machine.sys_path(READER) / "remove"), "1");
    EXPECT_EQ(fs::file_size(temp / "primary/Ensaio/DCIM/100CANON/IMG_0001.CR3"), 400000u);
    page.keep_screenshot("e2e-eject.png");
}

}  // namespace
}  // namespace veldan::desktop
