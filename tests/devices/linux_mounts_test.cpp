// Reading the mount table and the block devices behind it from the kernel's own texts.
#include "devices/linux_mounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "devices/linux_block.hpp"
#include "devices/linux_volume_tags.hpp"

namespace veldan::devices {

void PrintTo(const MountEntry& mount, std::ostream* out) {
    *out << mount.major << ":" << mount.minor << " " << mount.mount_point << " " << mount.fstype << " " << mount.source;
}

namespace {

using ::testing::ElementsAre;

TEST(Mountinfo, ReadsDeviceMountPointTypeAndSourceAcrossOptionalFields) {
    EXPECT_THAT(parse_mountinfo("27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw\n"
                                "45 27 8:17 / /media/op/CARD rw,nosuid shared:80 master:3 - exfat /dev/sdb1 rw\n"),
                ElementsAre(MountEntry{254, 0, "/", "ext4", "/dev/vda"},
                            MountEntry{8, 17, "/media/op/CARD", "exfat", "/dev/sdb1"}));
}

TEST(Mountinfo, UnescapesWhatTheKernelEscaped) {
    EXPECT_THAT(parse_mountinfo("50 27 8:17 / /media/op/EOS\\040DIGITAL\\011x\\134y rw - exfat /dev/sdb1 rw\n"),
                ElementsAre(MountEntry{8, 17, "/media/op/EOS DIGITAL\tx\\y", "exfat", "/dev/sdb1"}));
    EXPECT_EQ(unescape_mount_field("a\\012b"), "a\nb");
    // Only three octal digits make an escape.
    EXPECT_EQ(unescape_mount_field("a\\09b\\04"), "a\\09b\\04");
}

TEST(Mountinfo, ALaterMountAtTheSamePlaceHidesTheEarlierOne) {
    EXPECT_THAT(parse_mountinfo("30 27 8:17 / /media/card rw - exfat /dev/sdb1 rw\n"
                                "31 27 8:33 / /media/other rw - vfat /dev/sdc1 rw\n"
                                "32 30 8:49 / /media/card rw - vfat /dev/sdd1 rw\n"),
                ElementsAre(MountEntry{8, 33, "/media/other", "vfat", "/dev/sdc1"},
                            MountEntry{8, 49, "/media/card", "vfat", "/dev/sdd1"}));
}

TEST(Mountinfo, SkipsLinesItCannotRead) {
    EXPECT_THAT(parse_mountinfo("garbage\n"
                                "30 27 8:x / /a rw - ext4 /dev/sda1 rw\n"
                                "31 27 8:1 / /b rw ext4 /dev/sda1 rw\n"
                                "32 27 8:1 / /c rw -\n"
                                "\n"
                                "33 27 8:2 / /d rw - ext4 /dev/sda2 rw"),
                ElementsAre(MountEntry{8, 2, "/d", "ext4", "/dev/sda2"}));
}

struct PickCase {
    std::string name;
    std::string fstype;
    std::string mount_point;
    bool pickable;
};

void PrintTo(const PickCase& value, std::ostream* out) { *out << value.name; }

class PickableMounts : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickableMounts, AreTheOnesAnOperatorCouldKeepCardsOrBackupsOn) {
    EXPECT_EQ(is_pickable(MountEntry{8, 1, GetParam().mount_point, GetParam().fstype, "/dev/sda1"}),
              GetParam().pickable);
}

INSTANTIATE_TEST_SUITE_P(
    Mount, PickableMounts,
    ::testing::Values(
        PickCase{"RootExt4", "ext4", "/", true}, PickCase{"HomeBtrfs", "btrfs", "/home", true},
        PickCase{"CardExfat", "exfat", "/media/op/CARD", true},
        PickCase{"CardThroughFuse", "fuseblk", "/media/op/CARD", true},
        PickCase{"DesktopMedia", "vfat", "/run/media/op/CARD", true}, PickCase{"Nfs", "nfs4", "/mnt/nas", true},
        PickCase{"Cifs", "cifs", "/mnt/share", true}, PickCase{"Sshfs", "fuse.sshfs", "/mnt/ssh", true},
        PickCase{"Proc", "proc", "/proc", false}, PickCase{"Sysfs", "sysfs", "/sys", false},
        PickCase{"Cgroup", "cgroup2", "/sys/fs/cgroup", false}, PickCase{"Tmpfs", "tmpfs", "/tmp", false},
        PickCase{"Overlay", "overlay", "/", false}, PickCase{"Snap", "squashfs", "/snap/core22/1380", false},
        PickCase{"Devpts", "devpts", "/dev/pts", false}, PickCase{"Gvfs", "fuse.gvfsd-fuse", "/home/op/.gvfs", false},
        PickCase{"Lxcfs", "fuse.lxcfs", "/var/lib/lxcfs", false}, PickCase{"Boot", "ext4", "/boot", false},
        PickCase{"BootEfi", "vfat", "/boot/efi", false},
        // Real disks mounted in the system's own trees are still not for the operator.
        PickCase{"UnderRun", "ext4", "/run/user/1000/x", false}, PickCase{"UnderDev", "ext4", "/dev/x", false},
        PickCase{"BootLookalike", "ext4", "/bootleg", true}),
    [](const auto& info) { return info.param.name; });

TEST(MountPaths, LieWithinWholeComponents) {
    EXPECT_TRUE(lies_within("/media/card", "/media/card"));
    EXPECT_TRUE(lies_within("/media/card/DCIM", "/media/card"));
    EXPECT_TRUE(lies_within("/media/card/DCIM", "/media/card/"));
    EXPECT_TRUE(lies_within("/anything", "/"));
    EXPECT_FALSE(lies_within("/media/card2", "/media/card"));
    EXPECT_FALSE(lies_within("/media/Card/DCIM", "/media/card"));
    EXPECT_FALSE(lies_within("/media", "/media/card"));
    EXPECT_FALSE(lies_within("/media/card", ""));
}

struct TransportCase {
    std::string devpath;
    std::string transport;
};

void PrintTo(const TransportCase& value, std::ostream* out) { *out << value.devpath; }

class Transports : public ::testing::TestWithParam<TransportCase> {};

TEST_P(Transports, ComeFromTheDevicesTheDiskHangsFrom) {
    EXPECT_EQ(transport_of(GetParam().devpath), GetParam().transport);
}

INSTANTIATE_TEST_SUITE_P(
    Disk, Transports,
    ::testing::Values(
        TransportCase{"/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb", "usb"},
        TransportCase{"/devices/pci0000:00/0000:00:1c.0/0000:02:00.0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0", "mmc"},
        TransportCase{"/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1", "nvme"},
        TransportCase{"/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", "sata"},
        TransportCase{"/devices/pci0000:00/0000:00:04.0/virtio1/block/vda", "virtio"},
        TransportCase{"/devices/virtual/block/loop3", "loop"}, TransportCase{"/devices/virtual/block/dm-0", "virtual"},
        TransportCase{"/devices/pci0000:00/0000:00:10.0/host2/target2:0:0/2:0:0:0/block/sdc", "scsi"},
        TransportCase{"/devices/platform/unknown/block/xyz", ""}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(VolumeSerials, AreTheNumbersWindowsShows) {
    EXPECT_EQ(serial_from_uuid("CAFE-1234"), 0xCAFE1234u);
    EXPECT_EQ(serial_from_uuid("cafe-1234"), 0xCAFE1234u);
    EXPECT_EQ(serial_from_uuid("0000-0000"), 0u);
    // NTFS: Windows shows the low half of the 64-bit serial.
    EXPECT_EQ(serial_from_uuid("1A2B3C4D5E6F7081"), 0x5E6F7081u);
    EXPECT_EQ(serial_from_uuid("3e6be9de-8139-11d1-9106-a43f08d823a6"), 0x3E6BE9DEu);
    EXPECT_EQ(serial_from_uuid(""), std::nullopt);
    EXPECT_EQ(serial_from_uuid("1234"), std::nullopt);
    EXPECT_EQ(serial_from_uuid("CAFE-12G4"), std::nullopt);
}

TEST(UdevNames, UnescapeHexSequences) {
    EXPECT_EQ(unescape_udev_name("EOS\\x20DIGITAL"), "EOS DIGITAL");
    EXPECT_EQ(unescape_udev_name("a\\x2fb"), "a/b");
    EXPECT_EQ(unescape_udev_name("F\xC3\x89RIAS"), "F\xC3\x89RIAS");
    EXPECT_EQ(unescape_udev_name("broken\\x2"), "broken\\x2");
}

TEST(DeviceNumbers, UseTheKernelsThirtyTwoBitForm) {
    EXPECT_EQ(disk_id({8, 16}), (8u << 20) | 16u);
    EXPECT_EQ(disk_id({259, 0}), 259u << 20);
    EXPECT_NE(disk_id({8, 16}), disk_id({8, 32}));
}

}  // namespace
}  // namespace veldan::devices
