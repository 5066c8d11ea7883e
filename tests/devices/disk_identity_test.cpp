#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "devices/disk_identity.hpp"
#include "fake_drive_platform.hpp"

namespace veldan::devices {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

struct LetterCase {
    std::string name;
    std::string letter;
};

void PrintTo(const LetterCase& value, std::ostream* out) { *out << value.name; }

class DiskNumberOfLetter : public ::testing::TestWithParam<LetterCase> {};

TEST_P(DiskNumberOfLetter, AsksTheDeviceOfThatDrive) {
    FakeDrivePlatform platform;
    platform.drives['E'].device_number = 3;
    EXPECT_EQ(disk_number(platform, GetParam().letter), 3u);
    EXPECT_THAT(platform.calls, ElementsAre("device_number \\\\.\\E:"));
}

INSTANTIATE_TEST_SUITE_P(DiskNumber, DiskNumberOfLetter,
                         ::testing::Values(LetterCase{"Lower", "e"}, LetterCase{"Upper", "E"},
                                           LetterCase{"WithColon", "E:"}, LetterCase{"LowerWithColon", "e:"},
                                           LetterCase{"TwoColons", "E::"}),
                         [](const auto& info) { return info.param.name; });

TEST(DiskNumber, IsNullWhenTheDriveRefusesOrCannotBeOpened) {
    FakeDrivePlatform platform;
    platform.drives['E'].device_number = std::nullopt;
    EXPECT_EQ(disk_number(platform, "E"), std::nullopt);
    EXPECT_EQ(disk_number(platform, "Q"), std::nullopt);
}

TEST(DiskNumber, ZeroIsARealDisk) {
    FakeDrivePlatform platform;
    platform.drives['C'].device_number = 0;
    EXPECT_EQ(disk_number(platform, "c:"), 0u);
}

// Volumes as a discovery would list them: system disk 0, a card on disk 2, a card reader that
// refuses the device-number request, a USB disk on disk 1 and a network share.
std::vector<Volume> workstation_volumes() {
    return {
        Volume{"C:\\", "Sistema", "Disco local / SSD USB", 1, 1, 0, 1},
        Volume{"E:\\", "EOS_DIGITAL", "Removível / SD / USB", 1, 1, 2, 2},
        Volume{"F:\\", "LEITOR", "Removível / SD / USB", 1, 1, std::nullopt, 3},
        Volume{"G:\\", "BACKUP", "Disco local / SSD USB", 1, 1, 1, 4},
        Volume{"Z:\\", "fotos", "Rede", 1, 1, std::nullopt, 5},
    };
}

struct PathCase {
    std::string name;
    std::string path;
    std::optional<std::uint32_t> disk;
};

void PrintTo(const PathCase& value, std::ostream* out) { *out << value.name; }

class DiskForPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(DiskForPath, LooksTheDriveUpInTheList) {
    FakeDrivePlatform platform;
    EXPECT_EQ(disk_for_path(platform, GetParam().path, workstation_volumes()), GetParam().disk);
}

INSTANTIATE_TEST_SUITE_P(
    Path, DiskForPath,
    ::testing::Values(PathCase{"FolderOnCard", "E:\\DCIM\\100CANON", 2}, PathCase{"DriveRoot", "G:\\", 1},
                      PathCase{"LowerCaseLetter", "e:\\backup", 2}, PathCase{"ForwardSlashes", "g:/backup/job", 1},
                      PathCase{"DiskZero", "C:\\Users\\ana", 0},
                      // Resolved against the current folder, C:\Trabalho.
                      PathCase{"Relative", "fotos\\evento", 0},
                      PathCase{"UnknownDisk", "F:\\DCIM", std::nullopt},
                      PathCase{"NetworkDrive", "Z:\\clientes", std::nullopt},
                      PathCase{"DriveNotListed", "Q:\\x", std::nullopt},
                      PathCase{"UncPath", "\\\\nas\\fotos\\evento", std::nullopt},
                      PathCase{"UncPathOnMatchingName", "\\\\E:\\share", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The volume is found even where its disk is unknown: its serial still identifies the card.
TEST(VolumeForLetterPath, IsTheListedVolumeOfTheDrive) {
    FakeDrivePlatform platform;
    const auto root_of = [&](const std::string& path) {
        const std::optional<Volume> volume = volume_for_path(platform, path, workstation_volumes());
        return volume ? std::optional(volume->root) : std::nullopt;
    };
    EXPECT_EQ(root_of("e:\\DCIM"), "E:\\");
    EXPECT_EQ(root_of("F:\\DCIM"), "F:\\");
    EXPECT_EQ(volume_for_path(platform, "F:\\DCIM", workstation_volumes())->volume_serial, 3u);
    EXPECT_EQ(root_of("fotos"), "C:\\");
    EXPECT_EQ(root_of("Q:\\x"), std::nullopt);
    EXPECT_EQ(root_of("\\\\nas\\fotos"), std::nullopt);
}

TEST(DiskForPathRoots, MatchWhateverTheCaseOfTheListedRoot) {
    FakeDrivePlatform platform;
    const std::vector<Volume> volumes{Volume{"e:\\", "CARTAO", "Removível / SD / USB", 1, 1, 7, 1}};
    EXPECT_EQ(disk_for_path(platform, "E:\\DCIM", volumes), 7u);
}

struct WarningCase {
    std::string name;
    std::string source;
    std::vector<std::string> destinations;
    std::vector<std::string> warnings;
};

void PrintTo(const WarningCase& value, std::ostream* out) { *out << value.name; }

class PhysicalDiskWarnings : public ::testing::TestWithParam<WarningCase> {};

TEST_P(PhysicalDiskWarnings, NameEveryDiskSharedByKnownNumbers) {
    FakeDrivePlatform platform;
    // Disk 1 holds C: and D:, disk 2 holds E:, H: and I:, disk 0 holds J: and K:, disk 12
    // holds L: and M:; F: is a reader without a number and Z: a network share.
    const std::vector<Volume> volumes{
        Volume{"C:\\", "Sistema", "Disco local / SSD USB", 1, 1, 1, 1},
        Volume{"D:\\", "Dados", "Disco local / SSD USB", 1, 1, 1, 2},
        Volume{"E:\\", "USB1", "Disco local / SSD USB", 1, 1, 2, 3},
        Volume{"F:\\", "LEITOR", "Removível / SD / USB", 1, 1, std::nullopt, 4},
        Volume{"H:\\", "USB2", "Disco local / SSD USB", 1, 1, 2, 5},
        Volume{"I:\\", "USB3", "Disco local / SSD USB", 1, 1, 2, 6},
        Volume{"J:\\", "RAID_A", "Disco local / SSD USB", 1, 1, 0, 7},
        Volume{"K:\\", "RAID_B", "Disco local / SSD USB", 1, 1, 0, 8},
        Volume{"L:\\", "ARQ_A", "Disco local / SSD USB", 1, 1, 12, 9},
        Volume{"M:\\", "ARQ_B", "Disco local / SSD USB", 1, 1, 12, 10},
        Volume{"Z:\\", "fotos", "Rede", 1, 1, std::nullopt, 11},
    };
    EXPECT_THAT(physical_disk_warnings(platform, GetParam().source, GetParam().destinations, volumes),
                ElementsAreArray(GetParam().warnings));
}

INSTANTIATE_TEST_SUITE_P(
    Warnings, PhysicalDiskWarnings,
    ::testing::Values(
        WarningCase{"SourceAndTwoDestinationsOnOneDisk",
                    "C:\\cartao",
                    {"C:\\Backup", "D:\\Backup"},
                    {"Origem e C:\\Backup estão no disco físico 1.", "Origem e D:\\Backup estão no disco físico 1.",
                     "Os destinos C:\\Backup e D:\\Backup estão no mesmo disco físico 1."}},
        // Each destination is paired with the one seen last on its disk.
        WarningCase{"ThreeDestinationsOnOneDisk",
                    "C:\\cartao",
                    {"E:\\A", "H:\\B", "I:\\C"},
                    {"Os destinos E:\\A e H:\\B estão no mesmo disco físico 2.",
                     "Os destinos H:\\B e I:\\C estão no mesmo disco físico 2."}},
        WarningCase{"PairsSkipDestinationsOnOtherDisks",
                    "F:\\",
                    {"E:\\A", "C:\\B", "H:\\C"},
                    {"Os destinos E:\\A e H:\\C estão no mesmo disco físico 2."}},
        // Disk 0 is a real disk.
        WarningCase{"UnknownSourceAndDiskZero",
                    "F:\\DCIM",
                    {"J:\\Backup", "K:\\Backup"},
                    {"Os destinos J:\\Backup e K:\\Backup estão no mesmo disco físico 0."}},
        WarningCase{"SourceOnDiskZero", "J:\\", {"K:\\Backup"}, {"Origem e K:\\Backup estão no disco físico 0."}},
        WarningCase{"NumbersInPlainDecimal",
                    "L:\\",
                    {"M:\\x"},
                    {"Origem e M:\\x estão no disco físico 12."}},
        // The destination is quoted exactly as it was given.
        WarningCase{"LowerCaseDestination",
                    "E:\\cartao",
                    {"h:\\backup", "i:/copia"},
                    {"Origem e h:\\backup estão no disco físico 2.", "Origem e i:/copia estão no disco físico 2.",
                     "Os destinos h:\\backup e i:/copia estão no mesmo disco físico 2."}},
        // A destination without a known number is neither the same disk nor another one.
        WarningCase{"ReaderWithoutNumberTakesNoPart",
                    "C:\\cartao",
                    {"F:\\A", "D:\\B", "F:\\C"},
                    {"Origem e D:\\B estão no disco físico 1."}},
        WarningCase{"UnknownSourceNeverMatchesUnknownDestination", "F:\\DCIM", {"F:\\Backup"}, {}},
        WarningCase{"NetworkDestinations", "C:\\cartao", {"Z:\\a", "\\\\nas\\fotos", "\\\\nas\\fotos"}, {}},
        WarningCase{"UncSource", "\\\\nas\\cartao", {"C:\\a", "E:\\b"}, {}},
        WarningCase{"AllOnSeparateDisks", "E:\\cartao", {"C:\\a", "J:\\b", "L:\\c"}, {}},
        WarningCase{"NoDestinations", "C:\\cartao", {}, {}},
        // A relative destination is resolved against the current folder, C:\Trabalho.
        WarningCase{"RelativeDestination", "D:\\cartao", {"copias"}, {"Origem e copias estão no disco físico 1."}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace veldan::devices
