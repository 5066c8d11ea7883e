// Drive discovery against the drive letters Wine really serves. scripts/test-windows prepares
// them in its Wine prefix, each a dosdevices link to a folder of its own, the type set in
// Wine's drive table and label and serial in the files Wine reads at a drive root:
//   R:  removable, label "CARTÃO EOS", serial 1A2B3C4D; an 8 MiB tmpfs when the script may
//       mount one (VELDAN_TEST_CARD_BYTES then gives its size)
//   S:  removable, no label
//   N:  network share
//   D:  CD-ROM
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "devices/disk_identity.hpp"
#include "devices/drive_kinds.hpp"
#include "devices/drives.hpp"
#include "devices/eject_platform.hpp"
#include "devices/probing_suspension.hpp"
#include "devices/windows_ejection.hpp"
#include "support/eject_refusal.hpp"
#include "volume_printing.hpp"
#include "windows_fixture.hpp"

namespace veldan::windows_tests {
namespace {

using devices::Volume;

class WineDrives : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("VELDAN_TEST_DRIVES") == nullptr) {
            GTEST_SKIP() << "needs the drive letters that scripts/test-windows prepares in its Wine prefix";
        }
    }

    static std::optional<Volume> find(const std::vector<Volume>& volumes, const std::string& root) {
        const auto found =
            std::find_if(volumes.begin(), volumes.end(), [&](const Volume& volume) { return volume.root == root; });
        return found == volumes.end() ? std::nullopt : std::optional(*found);
    }
};

TEST_F(WineDrives, ListsRemovableFixedAndNetworkDrivesInLetterOrderAndLeavesTheCdRomOut) {
    const std::vector<Volume> volumes = devices::connected_volumes();
    std::vector<std::string> roots;
    for (const Volume& volume : volumes) roots.push_back(volume.root);
    EXPECT_TRUE(std::is_sorted(roots.begin(), roots.end()));
    EXPECT_FALSE(find(volumes, "D:\\")) << "a CD-ROM never holds a card or a backup";
    ASSERT_TRUE(find(volumes, "C:\\"));
    EXPECT_EQ(find(volumes, "C:\\")->kind, devices::KIND_FIXED);
    ASSERT_TRUE(find(volumes, "R:\\"));
    EXPECT_EQ(find(volumes, "R:\\")->kind, devices::KIND_REMOVABLE);
}

TEST_F(WineDrives, LabelAndSerialComeFromTheVolume) {
    const std::vector<Volume> volumes = devices::connected_volumes();
    const std::optional<Volume> card = find(volumes, "R:\\");
    const std::optional<Volume> blank = find(volumes, "S:\\");
    ASSERT_TRUE(card && blank);
    EXPECT_EQ(card->label, "CARTÃO EOS");
    EXPECT_EQ(card->volume_serial, 0x1A2B3C4Du);
    EXPECT_EQ(blank->label, devices::NO_LABEL);
}

TEST_F(WineDrives, ANetworkDriveHasNoPhysicalDiskAndNeverWarns) {
    const std::vector<Volume> volumes = devices::connected_volumes();
    const std::optional<Volume> share = find(volumes, "N:\\");
    ASSERT_TRUE(share);
    EXPECT_EQ(share->kind, devices::KIND_REMOTE);
    EXPECT_EQ(share->physical_disk, std::nullopt);
    EXPECT_TRUE(devices::physical_disk_warnings("N:\\DCIM", {"N:\\backup", "n:\\outro"}, volumes).empty());
}

TEST_F(WineDrives, FreeSpaceIsTheVolumesAndIsAskedAfreshOnEveryCall) {
    const std::optional<Volume> before = find(devices::connected_volumes(), "R:\\");
    ASSERT_TRUE(before && before->capacity && before->free);
    if (const char* bytes = std::getenv("VELDAN_TEST_CARD_BYTES")) {
        EXPECT_EQ(*before->capacity, std::stoull(bytes));
    }
    EXPECT_LE(*before->free, *before->capacity);

    const std::string file = "R:\\" + unique_name("space") + ".bin";
    {
        std::ofstream out(std::filesystem::path(core::widen(file)), std::ios::binary);
        out << std::string(1024 * 1024, 'x');
    }
    const std::optional<Volume> after = find(devices::connected_volumes(), "R:\\");
    DeleteFileW(core::widen(file).c_str());
    ASSERT_TRUE(after && after->free);
    EXPECT_LE(*after->free + 1024 * 1024, *before->free);
}

TEST_F(WineDrives, TheDiskNumberIsAskedThroughAQueryOnlyVolumeHandle) {
    const std::optional<Volume> card = find(devices::connected_volumes(), "R:\\");
    ASSERT_TRUE(card);
    for (const std::string letter : {"R", "r", "R:", "r::"}) {
        EXPECT_EQ(devices::disk_number(letter), card->physical_disk) << letter;
    }
    EXPECT_EQ(devices::disk_number("Q"), std::nullopt) << "no drive Q: exists";
    if (!card->physical_disk) GTEST_SKIP() << "Windows gave no disk number for R:";

    // Access 0 opens no data: the volume can still be opened for writing, exclusively, after.
    HANDLE exclusive = CreateFileW(L"\\\\.\\R:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(exclusive, INVALID_HANDLE_VALUE) << "the query handle was left open";
    CloseHandle(exclusive);
}

TEST_F(WineDrives, APathFindsItsDriveWhateverItsLetterCaseAndRelativeToTheCurrentFolder) {
    const std::vector<Volume> volumes = devices::connected_volumes();
    const std::optional<Volume> card = find(volumes, "R:\\");
    ASSERT_TRUE(card);
    EXPECT_EQ(devices::volume_for_path("r:\\DCIM\\100CANON", volumes), card);

    wchar_t previous[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, previous);
    ASSERT_TRUE(SetCurrentDirectoryW(L"R:\\"));
    const std::optional<Volume> relative = devices::volume_for_path("DCIM", volumes);
    SetCurrentDirectoryW(previous);
    EXPECT_EQ(relative, card);
    EXPECT_EQ(devices::volume_for_path("\\\\servidor\\backup", volumes), std::nullopt);
}

TEST_F(WineDrives, ASuspendedDriveIsLeftOutUntilTheSuspensionEnds) {
    {
        const devices::ProbingSuspension suspension = devices::suspend_probing("r");
        EXPECT_FALSE(find(devices::connected_volumes(), "R:\\"));
        EXPECT_TRUE(find(devices::connected_volumes(), "S:\\"));
    }
    EXPECT_TRUE(find(devices::connected_volumes(), "R:\\"));
}

// Our own current folder on the card would veto its ejection; it moves to the Windows folder.
TEST_F(WineDrives, ReleasingOwnHandlesMovesTheCurrentFolderOffTheCard) {
    devices::EjectPlatform& platform = devices::win32_eject_platform();
    const std::string previous = platform.current_directory();
    ASSERT_TRUE(platform.set_current_directory("R:\\"));
    devices::release_own_handles(platform, "r");
    const std::string now = platform.current_directory();
    platform.set_current_directory(previous);
    EXPECT_EQ(core::upper(now), core::upper(*platform.environment_variable("SystemRoot")));
    EXPECT_TRUE(platform.root_exists("R:\\"));
    EXPECT_FALSE(platform.root_exists("Q:\\"));
}

// Wine locks a volume but dismounts and ejects nothing; on Windows this would eject the card.
TEST_F(WineDrives, UnderWineMediaEjectionStopsAtTheDismountAndReleasesTheVolume) {
    if (!under_wine()) GTEST_SKIP() << "would really eject R: on Windows";
    devices::EjectPlatform& platform = devices::win32_eject_platform();
    EXPECT_EQ(testing::eject_refusal([&] { devices::eject_media(platform, "R", [](std::chrono::milliseconds) {}); }),
              "Windows não desmontou o volume. Use \"Remover hardware com segurança\" na bandeja do sistema.");
    EXPECT_TRUE(find(devices::connected_volumes(), "R:\\")) << "the lock was not released with the volume";
}

}  // namespace
}  // namespace veldan::windows_tests
