// The Linux drive list read from a fake machine: mount table, sysfs and udev links.
#include "devices/linux_drives.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "devices/disk_identity.hpp"
#include "devices/drives.hpp"
#include "devices/probing_suspension.hpp"
#include "support/fake_linux_system.hpp"
#include "volume_printing.hpp"

namespace veldan::devices {
namespace {

using ::testing::ElementsAre;

constexpr const char* USB_READER =
    "/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
constexpr const char* USB_SSD = "/devices/pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0/block/sdc";
constexpr const char* SD_SLOT = "/devices/pci0000:00/0000:00:1c.0/0000:02:00.0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0";
constexpr const char* NVME = "/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1";
constexpr const char* SATA = "/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";

// Sizes come from the mounted file system itself; the fake mount points mostly do not exist.
std::vector<Volume> without_sizes(std::vector<Volume> volumes) {
    for (Volume& volume : volumes) volume.capacity = volume.free = std::nullopt;
    return volumes;
}

std::vector<std::string> roots_of(const std::vector<Volume>& volumes) {
    std::vector<std::string> roots;
    for (const Volume& volume : volumes) roots.push_back(volume.root);
    return roots;
}

// A laptop: system on NVMe with its boot partitions, a data disk on SATA, a card in a USB
// reader, a card in the built-in SD slot, an SSD on USB, a NAS share, and the usual
// kernel and desktop file systems.
class LinuxDriveList : public ::testing::Test {
protected:
    void SetUp() override {
        machine.add_disk(NVME, {259, 0}, false, "Samsung SSD 980");
        machine.add_partition(NVME, "nvme0n1p1", {259, 1});
        machine.add_partition(NVME, "nvme0n1p2", {259, 2});
        machine.add_partition(NVME, "nvme0n1p3", {259, 3});
        machine.add_disk(SATA, {8, 0}, false, "WDC WD40EFRX");
        machine.add_disk(USB_READER, {8, 16}, true, "SD/MMC Reader");
        machine.add_partition(USB_READER, "sdb1", {8, 17});
        machine.add_disk(USB_SSD, {8, 32}, false, "Portable SSD");
        machine.add_partition(USB_SSD, "sdc1", {8, 33});
        machine.add_disk(SD_SLOT, {179, 0}, false);
        machine.add_partition(SD_SLOT, "mmcblk0p1", {179, 1});
        machine.add_udev_link("by-label", "EOS\\x20DIGITAL", "sdb1");
        machine.add_udev_link("by-uuid", "CAFE-0001", "sdb1");
        machine.add_udev_link("by-uuid", "3e6be9de-8139-11d1-9106-a43f08d823a6", "nvme0n1p2");
        machine.add_udev_link("by-uuid", "1A2B3C4D5E6F7081", "sdc1");
        machine.add_udev_link("by-label", "Backup\\x20SSD", "sdc1");
        machine.add_udev_link("by-uuid", "0000-0000", "mmcblk0p1");
        machine.set_mountinfo(
            "21 27 0:20 / /proc rw - proc proc rw\n"
            "22 27 0:21 / /sys rw - sysfs sysfs rw\n"
            "23 27 0:6 / /dev rw - devtmpfs devtmpfs rw\n"
            "27 1 259:2 / / rw shared:1 - ext4 /dev/nvme0n1p2 rw\n"
            "28 27 259:1 / /boot/efi rw - vfat /dev/nvme0n1p1 rw\n"
            "29 27 0:30 / /tmp rw - tmpfs tmpfs rw\n"
            "30 27 8:0 / /srv/dados rw - xfs /dev/sda rw\n"
            "31 27 8:17 / /media/op/EOS\\040DIGITAL rw,nosuid shared:80 - exfat /dev/sdb1 rw\n"
            "32 27 179:1 / /media/op/SLOT rw - vfat /dev/mmcblk0p1 rw\n"
            "33 27 8:33 / /media/op/Backup\\040SSD rw - ntfs3 /dev/sdc1 rw\n"
            "34 27 0:50 / /mnt/nas rw - nfs4 nas:/fotos rw\n"
            "35 27 0:61 / /snap/core22/1380 ro - squashfs /dev/loop3 ro\n"
            "36 27 0:62 / /run/user/1000/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw\n"
            "37 27 259:3 / /home rw - ext4 /dev/nvme0n1p3 rw\n"
            // /home mounted over again: only the last one is reachable.
            "38 27 8:0 / /home rw - xfs /dev/sda rw\n");
    }

    FakeLinuxSystem machine;
};

TEST_F(LinuxDriveList, ListsTheMountsAnOperatorCanPickWithTheirDisksKindsLabelsAndSerials) {
    EXPECT_THAT(
        without_sizes(linux_connected_volumes(machine.paths())),
        ElementsAre(Volume{"/", "Sem rótulo", "Disco local / SSD USB", std::nullopt, std::nullopt, disk_id({259, 0}),
                           0x3E6BE9DE},
                    Volume{"/home", "Sem rótulo", "Disco local / SSD USB", std::nullopt, std::nullopt, disk_id({8, 0}),
                           std::nullopt},
                    Volume{"/media/op/Backup SSD", "Backup SSD", "Removível / SD / USB", std::nullopt, std::nullopt,
                           disk_id({8, 32}), 0x5E6F7081},
                    Volume{"/media/op/EOS DIGITAL", "EOS DIGITAL", "Removível / SD / USB", std::nullopt, std::nullopt,
                           disk_id({8, 16}), 0xCAFE0001},
                    Volume{"/media/op/SLOT", "Sem rótulo", "Removível / SD / USB", std::nullopt, std::nullopt,
                           disk_id({179, 0}), 0},
                    Volume{"/mnt/nas", "Sem rótulo", "Rede", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                    Volume{"/srv/dados", "Sem rótulo", "Disco local / SSD USB", std::nullopt, std::nullopt,
                           disk_id({8, 0}), std::nullopt}));
}

TEST_F(LinuxDriveList, AnswersTheProcessWideQueriesThroughTheConfiguredPaths) {
    const ScopedSystemPaths scoped(machine.paths());
    EXPECT_EQ(roots_of(connected_volumes()).size(), 7u);
    EXPECT_EQ(disk_number("/media/op/EOS DIGITAL"), disk_id({8, 16}));
    EXPECT_EQ(disk_number("/srv/dados"), disk_id({8, 0}));
    // A folder inside a mount is not a mount point, and a share has no disk.
    EXPECT_EQ(disk_number("/media/op/EOS DIGITAL/DCIM"), std::nullopt);
    EXPECT_EQ(disk_number("/mnt/nas"), std::nullopt);
    EXPECT_EQ(disk_number("E:"), std::nullopt);
}

TEST_F(LinuxDriveList, LeavesASuspendedMountOutAndListsItAgainAfterwards) {
    {
        const ProbingSuspension suspension = suspend_probing("/media/op/EOS DIGITAL");
        EXPECT_THAT(roots_of(linux_connected_volumes(machine.paths())),
                    ElementsAre("/", "/home", "/media/op/Backup SSD", "/media/op/SLOT", "/mnt/nas", "/srv/dados"));
    }
    EXPECT_EQ(roots_of(linux_connected_volumes(machine.paths())).size(), 7u);
}

TEST_F(LinuxDriveList, ReadsSizesOfLocalMountsButNeverAsksAShare) {
    const std::string here = machine.root().string();
    machine.set_mountinfo("40 27 8:0 / " + here +
                          " rw - xfs /dev/sda rw\n"
                          "41 27 8:0 / " +
                          here +
                          "/missing rw - xfs /dev/sda rw\n"
                          // A share whose server is gone could block a size query for good.
                          "42 27 0:50 / " +
                          here + "/proc rw - nfs4 nas:/fotos rw\n");
    const std::vector<Volume> volumes = linux_connected_volumes(machine.paths());
    ASSERT_EQ(volumes.size(), 3u);
    EXPECT_TRUE(volumes[0].capacity && volumes[0].free && *volumes[0].free <= *volumes[0].capacity);
    EXPECT_EQ(volumes[1].capacity, std::nullopt);
    EXPECT_EQ(volumes[1].free, std::nullopt);
    EXPECT_EQ(volumes[2].kind, "Rede");
    EXPECT_EQ(volumes[2].capacity, std::nullopt);
}

TEST_F(LinuxDriveList, IsEmptyWithoutAMountTable) {
    std::filesystem::remove(machine.root() / "proc/self/mountinfo");
    EXPECT_TRUE(linux_connected_volumes(machine.paths()).empty());
}

TEST_F(LinuxDriveList, ADiskSysfsDoesNotKnowStaysListedWithoutANumber) {
    machine.set_mountinfo("40 27 8:97 / /media/op/GONE rw - vfat /dev/sdg1 rw\n");
    EXPECT_THAT(linux_connected_volumes(machine.paths()),
                ElementsAre(Volume{"/media/op/GONE", "Sem rótulo", "Disco local / SSD USB", std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt}));
}

// exFAT and NTFS through FUSE mount under a number of their own; the disk is then the one
// of the device node named as the source.
TEST_F(LinuxDriveList, FindsTheDiskOfAFuseMountThroughItsSourceNode) {
    std::filesystem::create_directories(machine.root() / "dev");
    const std::string node = (machine.root() / "dev/sdb1").string();
    if (::mknod(node.c_str(), S_IFBLK | 0600, ::makedev(8, 17)) != 0) {
        GTEST_SKIP() << "cannot create a block device node: " << std::strerror(errno);
    }
    machine.set_mountinfo(
        "40 27 0:55 / /media/op/CARD rw - fuseblk /dev/sdb1 rw\n"
        "41 27 0:56 / /media/op/IMAGE rw - fuse /dev/missing rw\n");
    const std::vector<Volume> volumes = linux_connected_volumes(machine.paths());
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(volumes[0].root, "/media/op/CARD");
    EXPECT_EQ(volumes[0].kind, "Removível / SD / USB");
    EXPECT_EQ(volumes[0].physical_disk, disk_id({8, 16}));
    EXPECT_EQ(volumes[0].volume_serial, 0xCAFE0001u);
    EXPECT_EQ(volumes[1].physical_disk, std::nullopt);
}

}  // namespace
}  // namespace veldan::devices
