// Which mounted volume holds a path, and the same-disk rules and suspensions on mount points.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "devices/disk_identity.hpp"
#include "devices/probing_suspension.hpp"
#include "support/fake_linux_system.hpp"
#include "support/temp_dir.hpp"
#include "volume_printing.hpp"

namespace veldan::devices {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The system disk 1 holds / and /home; a card on disk 7 is mounted inside /media; a share.
std::vector<Volume> mounted_volumes() {
    return {Volume{"/", "Sem rótulo", "Disco local / SSD USB", 1, 1, 1, 0x11},
            Volume{"/home", "Sem rótulo", "Disco local / SSD USB", 1, 1, 1, 0x12},
            Volume{"/media/card", "EOS", "Removível / SD / USB", 1, 1, 7, 0xCAFE0001},
            Volume{"/media/card/inner", "Sem rótulo", "Disco local / SSD USB", 1, 1, 9, 0x99},
            Volume{"/mnt/nas", "Sem rótulo", "Rede", std::nullopt, std::nullopt, std::nullopt, std::nullopt}};
}

struct PathCase {
    std::string path;
    std::optional<std::string> root;
};

void PrintTo(const PathCase& value, std::ostream* out) { *out << value.path; }

class VolumeForPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(VolumeForPath, IsTheDeepestMountPointHoldingTheNormalPath) {
    const std::optional<Volume> volume = volume_for_path(GetParam().path, mounted_volumes());
    EXPECT_EQ(volume ? std::optional(volume->root) : std::nullopt, GetParam().root);
    const std::optional<std::uint32_t> disk = volume ? volume->physical_disk : std::nullopt;
    EXPECT_EQ(disk_for_path(GetParam().path, mounted_volumes()), disk);
}

INSTANTIATE_TEST_SUITE_P(
    Path, VolumeForPath,
    ::testing::Values(PathCase{"/media/card", "/media/card"}, PathCase{"/media/card/", "/media/card"},
                      PathCase{"/media/card/DCIM/100CANON", "/media/card"}, PathCase{"/media/card2/DCIM", "/"},
                      // Case matters on Linux: another folder, on the system disk.
                      PathCase{"/media/CARD/DCIM", "/"}, PathCase{"/media/card/inner/x", "/media/card/inner"},
                      PathCase{"/media/card/inner/../x", "/media/card"},
                      PathCase{"/media/card/./DCIM//x", "/media/card"}, PathCase{"/media/card/../card2", "/"},
                      PathCase{"/home/op/fotos", "/home"}, PathCase{"/homework", "/"},
                      PathCase{"/mnt/nas/fotos", "/mnt/nas"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(VolumeForPathNoRoot, IsEmptyWhenNoVolumeHoldsThePath) {
    const std::vector<Volume> volumes = {Volume{"/media/card", "EOS", "Removível / SD / USB", 1, 1, 7, 1}};
    EXPECT_EQ(volume_for_path("/media/card2", volumes), std::nullopt);
    EXPECT_EQ(volume_for_path("/media/card", {}), std::nullopt);
    EXPECT_EQ(disk_for_path("/home", volumes), std::nullopt);
}

TEST(VolumeForPathRelative, CountsFromTheCurrentFolder) {
    testing::TempDir folder;
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    const std::vector<Volume> volumes = {Volume{folder.path().string(), "EOS", "Removível / SD / USB", 1, 1, 7, 1},
                                         Volume{"/", "Sem rótulo", "Disco local / SSD USB", 1, 1, 1, 2}};
    const std::optional<Volume> inside = volume_for_path("DCIM/100CANON", volumes);
    const std::optional<Volume> outside = volume_for_path("../elsewhere", volumes);
    std::filesystem::current_path(before);
    ASSERT_TRUE(inside && outside);
    EXPECT_EQ(inside->root, folder.path().string());
    EXPECT_EQ(outside->root, "/");
}

// A disk is named by its file system's label and mount point, never by the system's device code.
TEST(MountPointDiskWarnings, NameDestinationsOnTheCardsOrEachOthersDisk) {
    EXPECT_THAT(physical_disk_warnings("/media/card/DCIM", {"/home/op/backup", "/media/card/copia", "/srv/x"},
                                       mounted_volumes()),
                ElementsAre("Origem e /media/card/copia estão no disco EOS (/media/card).",
                            "Os destinos /home/op/backup e /srv/x estão no mesmo disco de /."));
    // A share has no disk number and takes no part.
    EXPECT_THAT(physical_disk_warnings("/media/card", {"/mnt/nas/a", "/mnt/nas/b"}, mounted_volumes()), IsEmpty());
}

// The system disk at /, a card on disk 7 at /media/card, and file systems the drive list leaves
// out mounted inside both: a tmpfs card, the shared-memory folder, a tmpfs inside the card.
class UnlistedMounts : public ::testing::Test {
protected:
    void SetUp() override {
        machine.set_mountinfo(
            "21 1 252:0 / / rw - ext4 /dev/vda rw\n"
            "30 21 0:40 / /tmp/card rw - tmpfs tmpfs rw\n"
            "31 21 0:41 / /dev/shm rw - tmpfs tmpfs rw\n"
            "32 21 8:17 / /media/card rw - exfat /dev/sdb1 rw\n"
            "33 32 0:42 / /media/card/ram rw - tmpfs tmpfs rw\n");
    }

    static std::vector<Volume> listed() {
        return {Volume{"/", "Sem rótulo", "Disco local / SSD USB", 1, 1, 1, 0x11},
                Volume{"/media/card", "EOS", "Removível / SD / USB", 1, 1, 7, 0xCAFE0001}};
    }

    FakeLinuxSystem machine;
    ScopedSystemPaths scoped{machine.paths()};
};

TEST_F(UnlistedMounts, HoldPathsThatLieOnNoVolumeAndOnNoDisk) {
    for (const std::string path : {"/tmp/card", "/tmp/card/DCIM/IMG_0001.JPG", "/dev/shm/x", "/media/card/ram/x"}) {
        EXPECT_EQ(volume_for_path(path, listed()), std::nullopt) << path;
        EXPECT_EQ(disk_for_path(path, listed()), std::nullopt) << path;
    }
    EXPECT_EQ(disk_for_path("/tmp/cards/DCIM", listed()), 1u);
    EXPECT_EQ(disk_for_path("/tmp", listed()), 1u);
    EXPECT_EQ(disk_for_path("/media/card/DCIM", listed()), 7u);
    EXPECT_EQ(disk_for_path("/media/card/ramdisk", listed()), 7u);
}

TEST_F(UnlistedMounts, TakeNoPartInTheSharedDiskWarnings) {
    // A tmpfs card does not share the system disk with a destination on it.
    EXPECT_THAT(physical_disk_warnings("/tmp/card", {"/home/op/backup", "/srv/copia"}, listed()),
                ElementsAre("Os destinos /home/op/backup e /srv/copia estão no mesmo disco de /."));
    EXPECT_THAT(physical_disk_warnings("/media/card/ram", {"/media/card/copia"}, listed()), IsEmpty());
    EXPECT_THAT(physical_disk_warnings("/media/card/DCIM", {"/media/card/ram/copia", "/tmp/card/x"}, listed()),
                IsEmpty());
}

struct SuspensionCase {
    std::string name;
    std::string suspended;
    std::vector<std::string> suspended_as;
    std::vector<std::string> not_suspended;
};

void PrintTo(const SuspensionCase& value, std::ostream* out) { *out << value.name; }

class MountPointSuspension : public ::testing::TestWithParam<SuspensionCase> {};

TEST_P(MountPointSuspension, HoldsTheMountPointAndWhatLiesInside) {
    {
        const ProbingSuspension suspension = suspend_probing(GetParam().suspended);
        for (const std::string& text : GetParam().suspended_as) EXPECT_TRUE(is_suspended(text)) << text;
        for (const std::string& text : GetParam().not_suspended) EXPECT_FALSE(is_suspended(text)) << text;
    }
    for (const std::string& text : GetParam().suspended_as) EXPECT_FALSE(is_suspended(text)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Suspension, MountPointSuspension,
    ::testing::Values(SuspensionCase{"Card",
                                     "/media/card",
                                     {"/media/card", "/media/card/", "/media/card/DCIM/IMG_0001.CR3"},
                                     // Not the first character: a mount point is not the letter "/".
                                     {"/media/card2", "/media/CARD", "/media", "/", "/home", "M", "m:\\"}},
                      SuspensionCase{
                          "WithSpace", "/media/op/EOS DIGITAL", {"/media/op/EOS DIGITAL/DCIM"}, {"/media/op/EOS"}}),
    [](const auto& info) { return info.param.name; });

TEST(MountPointSuspensionAndLetters, AreIndependent) {
    const ProbingSuspension card = suspend_probing("/media/card");
    const ProbingSuspension letter = suspend_probing("e");
    EXPECT_TRUE(is_suspended("/media/card/DCIM"));
    EXPECT_TRUE(is_suspended("E:\\DCIM"));
    EXPECT_FALSE(is_suspended("/e"));
}

}  // namespace
}  // namespace veldan::devices
