#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devices/drives.hpp"
#include "devices/probing_suspension.hpp"
#include "fake_drive_platform.hpp"
#include "volume_printing.hpp"

namespace veldan::devices {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> roots_of(const std::vector<Volume>& volumes) {
    std::vector<std::string> roots;
    for (const Volume& volume : volumes) roots.push_back(volume.root);
    return roots;
}

FakeDrive good_drive(DriveType type, const std::string& label, std::uint32_t serial, std::uint32_t disk) {
    return FakeDrive{type, VolumeInformation{label, serial}, VolumeSpace{64000000000, 12000000000}, disk};
}

// A workstation: system disk, a DVD drive, a card in a reader, a RAM disk, a drive Windows
// cannot classify, a letter without a root folder and a mapped network share.
class ConnectedVolumes : public ::testing::Test {
protected:
    void SetUp() override {
        platform.drives['C'] = good_drive(DriveType::fixed, "Sistema", 0x1A2B3C4D, 0);
        platform.drives['D'] = good_drive(DriveType::cdrom, "DVD", 1, 5);
        platform.drives['E'] = good_drive(DriveType::removable, "EOS_DIGITAL", 0xCAFE0001, 2);
        platform.drives['F'] = good_drive(DriveType::ram_disk, "RAM", 2, 6);
        platform.drives['G'] = good_drive(DriveType::unknown, "?", 3, 7);
        platform.drives['H'] = good_drive(DriveType::no_root_directory, "", 4, 8);
        // Windows would not answer for a share; the number proves nobody asked.
        platform.drives['Z'] = good_drive(DriveType::remote, "fotos", 0x00000042, 9);
    }

    FakeDrivePlatform platform;
};

TEST_F(ConnectedVolumes, ListsRemovableFixedAndNetworkDrivesFromAToZ) {
    const std::vector<Volume> volumes = connected_volumes(platform);
    EXPECT_THAT(volumes,
                ElementsAre(Volume{"C:\\", "Sistema", "Disco local / SSD USB", 64000000000, 12000000000, 0, 0x1A2B3C4D},
                            Volume{"E:\\", "EOS_DIGITAL", "Removível / SD / USB", 64000000000, 12000000000, 2,
                                   0xCAFE0001},
                            Volume{"Z:\\", "fotos", "Rede", 64000000000, 12000000000, std::nullopt, 0x42}));
}

TEST_F(ConnectedVolumes, AsksNothingMoreOfDrivesItDoesNotList) {
    connected_volumes(platform);
    for (const std::string root : {"D:\\", "F:\\", "G:\\", "H:\\"}) {
        EXPECT_THAT(platform.calls_about(root), ElementsAre("drive_type " + root)) << root;
    }
    for (const std::string device : {"\\\\.\\D:", "\\\\.\\F:", "\\\\.\\G:", "\\\\.\\H:"}) {
        EXPECT_THAT(platform.calls_about(device), IsEmpty()) << device;
    }
}

TEST_F(ConnectedVolumes, OpensNoHandleOnANetworkDrive) {
    connected_volumes(platform);
    EXPECT_THAT(platform.calls_about("\\\\.\\Z:"), IsEmpty());
    EXPECT_THAT(platform.calls_about("\\\\.\\E:"), ElementsAre("device_number \\\\.\\E:"));
}

TEST_F(ConnectedVolumes, OnlyTheTwentySixLetterBitsCount) {
    platform.mask = 0xFC000000u | (1u << 4);
    EXPECT_THAT(roots_of(connected_volumes(platform)), ElementsAre("E:\\"));
    EXPECT_THAT(platform.calls, ElementsAre("logical_drives", "drive_type E:\\", "volume_information E:\\",
                                            "volume_space E:\\", "device_number \\\\.\\E:"));
}

TEST_F(ConnectedVolumes, AnEmptyDriveMaskGivesAnEmptyList) {
    platform.mask = 0;
    EXPECT_THAT(connected_volumes(platform), IsEmpty());
    EXPECT_THAT(platform.calls, ElementsAre("logical_drives"));
}

TEST_F(ConnectedVolumes, ProbesEveryDriveAgainOnEveryCall) {
    EXPECT_EQ(connected_volumes(platform)[1].label, "EOS_DIGITAL");
    platform.drives['E'].information->label = "CARTAO_2";
    platform.drives.erase('C');
    EXPECT_THAT(roots_of(connected_volumes(platform)), ElementsAre("E:\\", "Z:\\"));
    EXPECT_EQ(connected_volumes(platform)[0].label, "CARTAO_2");
}

struct DriveAnswers {
    std::string name;
    FakeDrive drive;
    Volume expected;
};

void PrintTo(const DriveAnswers& value, std::ostream* out) { *out << value.name; }

class ConnectedVolumeAnswers : public ::testing::TestWithParam<DriveAnswers> {};

TEST_P(ConnectedVolumeAnswers, BecomeTheVolumeFields) {
    FakeDrivePlatform platform;
    platform.drives['E'] = GetParam().drive;
    EXPECT_THAT(connected_volumes(platform), ElementsAre(GetParam().expected));
}

constexpr std::uint64_t TWO_TB = 2000398934016;
constexpr std::uint64_t PAST_DOUBLES = 9007199254740993;  // 2^53 + 1

INSTANTIATE_TEST_SUITE_P(
    Drive, ConnectedVolumeAnswers,
    ::testing::Values(
        DriveAnswers{"AllKnown",
                     {DriveType::removable, VolumeInformation{"CARTAO", 7}, VolumeSpace{TWO_TB, PAST_DOUBLES}, 3},
                     {"E:\\", "CARTAO", "Removível / SD / USB", TWO_TB, PAST_DOUBLES, 3, 7}},
        DriveAnswers{"AccentedLabel",
                     {DriveType::fixed, VolumeInformation{"FÉRIAS 2024", 7}, VolumeSpace{10, 4}, 1},
                     {"E:\\", "FÉRIAS 2024", "Disco local / SSD USB", 10, 4, 1, 7}},
        // An empty label is named for the operator, but the serial still identifies the card.
        DriveAnswers{"EmptyLabelKeepsSerial",
                     {DriveType::removable, VolumeInformation{"", 0x5E7A11}, VolumeSpace{10, 4}, 3},
                     {"E:\\", "Sem rótulo", "Removível / SD / USB", 10, 4, 3, 0x5E7A11}},
        // 0 is a real serial and a real disk number, not "unknown".
        DriveAnswers{"ZeroSerialAndDiskZero",
                     {DriveType::fixed, VolumeInformation{"DADOS", 0}, VolumeSpace{10, 4}, 0},
                     {"E:\\", "DADOS", "Disco local / SSD USB", 10, 4, 0, 0}},
        DriveAnswers{"VolumeInformationFails",
                     {DriveType::removable, std::nullopt, VolumeSpace{10, 4}, 3},
                     {"E:\\", "Sem rótulo", "Removível / SD / USB", 10, 4, 3, std::nullopt}},
        DriveAnswers{"SizeQueryFails",
                     {DriveType::removable, VolumeInformation{"CARTAO", 7}, std::nullopt, 3},
                     {"E:\\", "CARTAO", "Removível / SD / USB", std::nullopt, std::nullopt, 3, 7}},
        // Many card readers refuse the device-number request.
        DriveAnswers{"ReaderRefusesDeviceNumber",
                     {DriveType::removable, VolumeInformation{"CARTAO", 7}, VolumeSpace{10, 4}, std::nullopt},
                     {"E:\\", "CARTAO", "Removível / SD / USB", 10, 4, std::nullopt, 7}},
        // A reader with no card answers nothing and is still offered.
        DriveAnswers{"NothingReadable",
                     {DriveType::removable, std::nullopt, std::nullopt, std::nullopt},
                     {"E:\\", "Sem rótulo", "Removível / SD / USB", std::nullopt, std::nullopt, std::nullopt,
                      std::nullopt}}),
    [](const auto& info) { return info.param.name; });

TEST(ConnectedVolumesUnreadable, StillAsksForTheSizeWhenTheVolumeInformationFails) {
    FakeDrivePlatform platform;
    platform.drives['E'] = FakeDrive{DriveType::removable, std::nullopt, VolumeSpace{10, 4}, 3};
    connected_volumes(platform);
    EXPECT_THAT(platform.calls_about("E:\\"),
                ElementsAre("drive_type E:\\", "volume_information E:\\", "volume_space E:\\"));
}

class ConnectedVolumesWhileSuspended : public ConnectedVolumes {};

TEST_F(ConnectedVolumesWhileSuspended, LeavesTheDriveOutWithoutTouchingIt) {
    {
        const ProbingSuspension suspension = suspend_probing("e");
        EXPECT_THAT(roots_of(connected_volumes(platform)), ElementsAre("C:\\", "Z:\\"));
        EXPECT_THAT(platform.calls_about("E:\\"), IsEmpty());
        EXPECT_THAT(platform.calls_about("\\\\.\\E:"), IsEmpty());
    }
    EXPECT_THAT(roots_of(connected_volumes(platform)), ElementsAre("C:\\", "E:\\", "Z:\\"));
}

TEST_F(ConnectedVolumesWhileSuspended, ListsTheDriveAgainAfterAScopeThatFailed) {
    try {
        const ProbingSuspension suspension = suspend_probing("E:");
        EXPECT_THAT(roots_of(connected_volumes(platform)), ElementsAre("C:\\", "Z:\\"));
        throw std::runtime_error("ejeção recusada");
    } catch (const std::runtime_error&) {
    }
    EXPECT_THAT(roots_of(connected_volumes(platform)), ElementsAre("C:\\", "E:\\", "Z:\\"));
}

// An ejection starts on another thread while the discovery is probing C:. The set's lock is
// not held across a probe, so the other thread gets it at once; E: is not reached yet and is
// skipped, while C:, already reached, is not taken back by a later suspension.
TEST_F(ConnectedVolumesWhileSuspended, ASuspensionBegunMidwayCountsForLettersNotYetReached) {
    std::vector<std::unique_ptr<ProbingSuspension>> suspensions;
    platform.on_drive_type = [&](const std::string& root) {
        if (root != "C:\\" && root != "Z:\\") return;
        const std::string letter = root == "C:\\" ? "E" : "C";
        std::thread([&] { suspensions.push_back(std::make_unique<ProbingSuspension>(letter)); }).join();
    };
    EXPECT_THAT(roots_of(connected_volumes(platform)), ElementsAre("C:\\", "Z:\\"));
    EXPECT_THAT(platform.calls_about("E:\\"), IsEmpty());
    suspensions.clear();
    platform.on_drive_type = nullptr;
    EXPECT_THAT(roots_of(connected_volumes(platform)), ElementsAre("C:\\", "E:\\", "Z:\\"));
}

}  // namespace
}  // namespace veldan::devices
