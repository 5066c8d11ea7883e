// The drive list of this machine with a real card image mounted: exFAT on a loop device
// through FUSE, as a camera card is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "devices/disk_identity.hpp"
#include "devices/drives.hpp"
#include "devices/linux_block.hpp"
#include "support/mounts.hpp"
#include "support/temp_dir.hpp"
#include "volume_printing.hpp"

namespace veldan::devices {
namespace {

std::optional<Volume> volume_at(const std::vector<Volume>& volumes, const std::string& root) {
    const auto found = std::find_if(volumes.begin(), volumes.end(), [&](const Volume& v) { return v.root == root; });
    return found == volumes.end() ? std::nullopt : std::optional(*found);
}

TEST(RealCard, IsListedWithItsMountPointLabelSerialAndSizes) {
    testing::ExfatImage card(64ULL << 20, {"FÉRIAS 24", "0xCAFE1234"});
    if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
    testing::write_file(card.path() / "DCIM/IMG_0001.CR3", std::string(3 << 20, 'x'));

    const std::optional<Volume> volume = volume_at(connected_volumes(), card.path().string());
    ASSERT_TRUE(volume) << card.path();
    EXPECT_EQ(volume->label, "FÉRIAS 24");
    EXPECT_EQ(volume->volume_serial, 0xCAFE1234u);
    // A loop device is neither removable nor on USB.
    EXPECT_EQ(volume->kind, "Disco local / SSD USB");
    ASSERT_TRUE(volume->capacity && volume->free);
    EXPECT_GT(*volume->capacity, 60ULL << 20);
    EXPECT_LE(*volume->capacity, 64ULL << 20);
    EXPECT_LE(*volume->free, *volume->capacity - (3 << 20));
    EXPECT_GT(*volume->free, 0u);

    struct stat node {};
    ASSERT_EQ(::stat(card.loop_device().c_str(), &node), 0);
    const std::uint32_t disk = disk_id({::major(node.st_rdev), ::minor(node.st_rdev)});
    EXPECT_EQ(volume->physical_disk, disk);
    EXPECT_EQ(disk_number(card.path().string()), disk);
    EXPECT_EQ(disk_for_path((card.path() / "DCIM").string(), connected_volumes()), disk);
}

// Blocks kept for root are free but no copy run by an operator can fill them: the drive list
// shows what the preview and the engine weigh a copy against.
TEST(RealDisk, ShowsAsFreeWhatACopyCanWrite) {
    testing::Ext4Image disk(32ULL << 20, 50);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    const std::optional<Volume> volume = volume_at(connected_volumes(), disk.path().string());
    ASSERT_TRUE(volume && volume->free && volume->capacity) << disk.path();
    struct statvfs status {};
    ASSERT_EQ(::statvfs(disk.path().c_str(), &status), 0);
    EXPECT_EQ(*volume->free, static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize);
    EXPECT_EQ(*volume->free, core::fs::free_bytes(disk.path()));
    EXPECT_LT(*volume->free, *volume->capacity / 2);
}

TEST(RealCard, WithoutALabelIsNamedForTheOperator) {
    testing::ExfatImage card;
    if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
    const std::optional<Volume> volume = volume_at(connected_volumes(), card.path().string());
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->label, "Sem rótulo");
    EXPECT_TRUE(volume->volume_serial.has_value());
}

}  // namespace
}  // namespace veldan::devices
