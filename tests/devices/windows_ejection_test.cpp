// The Windows ejection's identification side: drive letters, veto texts, moving our own
// folder off the card, the PowerShell probe, and the ejector the guard talks to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "devices/windows_ejection.hpp"
#include "fake_drive_platform.hpp"
#include "fake_eject_platform.hpp"
#include "support/eject_refusal.hpp"

namespace veldan::devices {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* NOT_A_DRIVE = "Ejeção disponível apenas para cartão/unidade com letra local no Windows.";
constexpr const char* UNCONFIRMED = "Não foi possível confirmar o dispositivo pelo Windows. Faça a ejeção manual.";

using veldan::testing::eject_refusal;

struct DriveLetterCase {
    std::string name;
    std::string source;
    std::optional<std::string> letter;  // empty: refused
};

void PrintTo(const DriveLetterCase& value, std::ostream* out) { *out << value.name; }

class DriveLetter : public ::testing::TestWithParam<DriveLetterCase> {};

TEST_P(DriveLetter, AcceptsOnlyALetterColonAndSeparator) {
    const DriveLetterCase& c = GetParam();
    if (c.letter) {
        EXPECT_EQ(drive_letter(c.source), *c.letter);
    } else {
        EXPECT_EQ(eject_refusal([&] { drive_letter(c.source); }), NOT_A_DRIVE);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, DriveLetter,
    ::testing::Values(DriveLetterCase{"Backslash", "E:\\DCIM\\100CANON", "E"},
                      DriveLetterCase{"LowerWithSlash", "e:/DCIM", "E"}, DriveLetterCase{"BareRoot", "z:\\", "Z"},
                      DriveLetterCase{"Unc", "\\\\servidor\\cartao\\DCIM", std::nullopt},
                      DriveLetterCase{"DevicePath", "\\\\?\\E:\\DCIM", std::nullopt},
                      DriveLetterCase{"Relative", "DCIM\\100CANON", std::nullopt},
                      DriveLetterCase{"DriveWithoutSeparator", "E:", std::nullopt},
                      DriveLetterCase{"DriveRelative", "E:DCIM", std::nullopt},
                      DriveLetterCase{"Empty", "", std::nullopt}, DriveLetterCase{"Digit", "1:\\DCIM", std::nullopt},
                      DriveLetterCase{"AccentedLetter", "É:\\DCIM", std::nullopt},
                      DriveLetterCase{"LinuxMount", "/media/cartao/DCIM", std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct VetoCase {
    std::string name;
    std::uint32_t type;
    std::string veto_name;
    std::string text;
};

void PrintTo(const VetoCase& value, std::ostream* out) { *out << value.name; }

class VetoText : public ::testing::TestWithParam<VetoCase> {};

TEST_P(VetoText, ExplainsTheVeto) {
    EXPECT_EQ(veto_text(GetParam().type, GetParam().veto_name), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Vetoes, VetoText,
    ::testing::Values(
        VetoCase{"Unknown", 0, "", "motivo não informado pelo Windows"},
        VetoCase{"PendingClose", 2, "", "há arquivos aguardando fechamento"},
        VetoCase{"AppNamed", 3, "Lightroom.exe", "um aplicativo está usando a unidade: Lightroom.exe"},
        VetoCase{"AppUnnamed", 3, "", "um aplicativo está usando a unidade"},
        VetoCase{"ServiceNamed", 4, "WSearch", "um serviço do Windows está usando a unidade: WSearch"},
        VetoCase{"OutstandingOpenIgnoresName", 5, "\\Device\\HarddiskVolume9",
                 "há arquivos ou pastas abertos na unidade"},
        VetoCase{"IllegalDeviceRequest", 8, "USBSTOR\\DISK", "este nó do dispositivo não aceita ejeção direta"},
        VetoCase{"AlreadyRemoved", 13, "", "o dispositivo já foi removido"},
        VetoCase{"FirstOutsideTable", 14, "x", "veto 14"}, VetoCase{"FarOutside", 42, "", "veto 42"}),
    [](const auto& info) { return info.param.name; });

struct ReleaseCase {
    std::string name;
    std::string letter;
    std::string cwd;
    std::optional<std::string> system_root;
    std::string moved_to;  // empty: left where it was
};

void PrintTo(const ReleaseCase& value, std::ostream* out) { *out << value.name; }

class ReleaseOwnHandles : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseOwnHandles, MovesOnlyAFolderOnTheCard) {
    const ReleaseCase& c = GetParam();
    FakeEjectPlatform platform;
    platform.cwd = c.cwd;
    platform.environment.erase("SystemRoot");
    if (c.system_root) platform.environment["SystemRoot"] = *c.system_root;
    release_own_handles(platform, c.letter);
    if (c.moved_to.empty()) {
        EXPECT_THAT(platform.calls_named("set_current_directory"), IsEmpty());
        EXPECT_EQ(platform.cwd, c.cwd);
    } else {
        EXPECT_THAT(platform.calls_named("set_current_directory"), ElementsAre("set_current_directory " + c.moved_to));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ReleaseOwnHandles,
    ::testing::Values(
        ReleaseCase{"OnTheCard", "E", "E:\\DCIM\\100CANON", "C:\\Windows", "C:\\Windows"},
        ReleaseCase{"LowerCaseLetter", "e", "E:\\DCIM", "C:\\Windows", "C:\\Windows"},
        ReleaseCase{"LowerCaseFolder", "E", "e:\\dcim", "C:\\Windows", "C:\\Windows"},
        ReleaseCase{"EmptySystemRoot", "E", "E:\\", "", "C:\\Users\\operador"},
        ReleaseCase{"NoSystemRoot", "E", "E:\\", std::nullopt, "C:\\Users\\operador"},
        ReleaseCase{"Elsewhere", "E", "C:\\Trabalho", "C:\\Windows", ""},
        ReleaseCase{"NetworkShare", "E", "\\\\servidor\\E", "C:\\Windows", ""},
        ReleaseCase{"NoLetter", "", "E:\\", "C:\\Windows", ""}),
    [](const auto& info) { return info.param.name; });

TEST(ReleaseOwnHandles, IgnoresAFolderThatCannotBeEntered) {
    FakeEjectPlatform platform;
    platform.cwd = "E:\\";
    platform.cwd_changes = false;
    EXPECT_NO_THROW(release_own_handles(platform, "E"));
    EXPECT_EQ(platform.cwd, "E:\\");
}

TEST(ReleaseOwnHandles, StaysWhenNoFolderIsKnown) {
    FakeEjectPlatform platform;
    platform.cwd = "E:\\";
    platform.environment.clear();
    platform.home.clear();
    release_own_handles(platform, "E");
    EXPECT_THAT(platform.calls_named("set_current_directory"), IsEmpty());
}

// Drive E: on physical disk 3, behind a PowerShell that answers as Windows would for a USB
// card reader.
class ProbeRemovableDisk : public ::testing::Test {
protected:
    ProbeRemovableDisk() {
        drives.drives['E'].device_number = 3;
        platform.powershell.output =
            "{\"BusType\":\"USB\",\"PNPDeviceID\":\"USBSTOR\\\\DISK&VEN_GENERIC&PROD_SD\\\\0001\","
            "\"Model\":\"Generic- SD/MMC USB Device\"}\r\n";
    }

    void answer(const std::string& json) { platform.powershell.output = json; }

    FakeDrivePlatform drives;
    FakeEjectPlatform platform;
};

TEST_F(ProbeRemovableDisk, IdentifiesAUsbReader) {
    const DeviceIdentity identity = probe_removable_disk(drives, platform, "e:\\DCIM\\100CANON");
    EXPECT_EQ(identity, (DeviceIdentity{3, "USB", "USBSTOR\\DISK&VEN_GENERIC&PROD_SD\\0001",
                                        "Generic- SD/MMC USB Device", "E"}));
    EXPECT_THAT(drives.calls, ElementsAre("device_number \\\\.\\E:"));
}

TEST_F(ProbeRemovableDisk, RunsTheOneLineScriptWithoutProfileWithinTwentySeconds) {
    drives.drives['E'].device_number = 12;
    probe_removable_disk(drives, platform, "E:\\");
    EXPECT_THAT(platform.powershell_arguments,
                ElementsAre("-NoProfile", "-NonInteractive", "-Command",
                            "$ErrorActionPreference = 'Stop'; "
                            "$disk = Get-Disk -Number 12 -ErrorAction Stop; "
                            "$drive = Get-CimInstance -ClassName Win32_DiskDrive -Filter 'Index = 12' "
                            "-ErrorAction Stop; "
                            "if (-not $drive) { throw 'Disco PnP não encontrado' }; "
                            "[pscustomobject]@{ BusType = [string]$disk.BusType; "
                            "PNPDeviceID = [string]$drive.PNPDeviceID; Model = [string]$drive.Model } | "
                            "ConvertTo-Json -Compress"));
    EXPECT_EQ(platform.powershell_limit, 20s);
}

TEST_F(ProbeRemovableDisk, NormalisesTheAnswer) {
    answer("  {\"BusType\":\" sd \",\"PNPDeviceID\":\" SD\\\\VID_03&OID_5344\\\\1 \",\"Model\":\"\"}  ");
    const DeviceIdentity identity = probe_removable_disk(drives, platform, "E:/");
    EXPECT_EQ(identity.bus_type, "SD");
    EXPECT_EQ(identity.pnp_device_id, "SD\\VID_03&OID_5344\\1");
    EXPECT_EQ(identity.model, "");
}

TEST_F(ProbeRemovableDisk, AMissingModelIsEmpty) {
    answer("{\"BusType\":\"MMC\",\"PNPDeviceID\":\"SD\\\\1\",\"Model\":null}");
    EXPECT_EQ(probe_removable_disk(drives, platform, "E:/").model, "");
}

TEST_F(ProbeRemovableDisk, RefusesADiskWithoutNumberBeforeAskingPowerShell) {
    drives.drives['E'].device_number = std::nullopt;
    EXPECT_EQ(eject_refusal([&] { probe_removable_disk(drives, platform, "E:\\"); }),
              "O Windows não identificou o disco físico. Faça a ejeção manual.");
    EXPECT_THAT(platform.calls, IsEmpty());
}

TEST_F(ProbeRemovableDisk, RefusesANetworkSourceBeforeAskingAnything) {
    EXPECT_EQ(eject_refusal([&] { probe_removable_disk(drives, platform, "\\\\servidor\\cartao"); }), NOT_A_DRIVE);
    EXPECT_THAT(drives.calls, IsEmpty());
    EXPECT_THAT(platform.calls, IsEmpty());
}

struct ProbeRunCase {
    std::string name;
    ProcessRun run;
};

void PrintTo(const ProbeRunCase& value, std::ostream* out) { *out << value.name; }

class ProbeUnconfirmed : public ProbeRemovableDisk, public ::testing::WithParamInterface<ProbeRunCase> {};

TEST_P(ProbeUnconfirmed, AsksForManualEjection) {
    platform.powershell = GetParam().run;
    EXPECT_EQ(eject_refusal([&] { probe_removable_disk(drives, platform, "E:\\"); }), UNCONFIRMED);
}

constexpr const char* GOOD_ANSWER = "{\"BusType\":\"USB\",\"PNPDeviceID\":\"USBSTOR\\\\1\",\"Model\":\"m\"}";

INSTANTIATE_TEST_SUITE_P(Runs, ProbeUnconfirmed,
                         ::testing::Values(ProbeRunCase{"NotStarted", {false, false, 0, ""}},
                                           ProbeRunCase{"TimedOut", {true, true, 0, GOOD_ANSWER}},
                                           ProbeRunCase{"NonZeroExit", {true, false, 1, GOOD_ANSWER}},
                                           ProbeRunCase{"BadJson", {true, false, 0, "{\"BusType\":\"USB\""}},
                                           ProbeRunCase{"ErrorText", {true, false, 0, "Get-Disk : No MSFT_Disk"}},
                                           ProbeRunCase{"NoOutput", {true, false, 0, " \r\n"}}),
                         [](const auto& info) { return info.param.name; });

struct BusCase {
    std::string name;
    std::string json;
};

void PrintTo(const BusCase& value, std::ostream* out) { *out << value.name; }

class ProbeBlockedBus : public ProbeRemovableDisk, public ::testing::WithParamInterface<BusCase> {};

TEST_P(ProbeBlockedBus, RefusesSayingWhatToDoInstead) {
    answer(GetParam().json);
    EXPECT_EQ(eject_refusal([&] { probe_removable_disk(drives, platform, "E:\\"); }),
              "Este leitor não pode ser ejetado pelo programa: ejete o cartão pelo sistema antes de retirá-lo.");
    EXPECT_THAT(platform.calls, ElementsAre("run_powershell"));
}

INSTANTIATE_TEST_SUITE_P(
    Buses, ProbeBlockedBus,
    ::testing::Values(
        BusCase{"Sata", "{\"BusType\":\"SATA\",\"PNPDeviceID\":\"SCSI\\\\DISK&VEN_\\\\1\",\"Model\":\"m\"}"},
        BusCase{"Nvme", "{\"BusType\":\"NVMe\",\"PNPDeviceID\":\"SCSI\\\\DISK&VEN_NVME\\\\1\",\"Model\":\"m\"}"},
        BusCase{"EmptyBus", "{\"BusType\":\"\",\"PNPDeviceID\":\"USBSTOR\\\\1\",\"Model\":\"m\"}"},
        BusCase{"MissingBus", "{\"PNPDeviceID\":\"USBSTOR\\\\1\"}"},
        BusCase{"NumericBus", "{\"BusType\":7,\"PNPDeviceID\":\"USBSTOR\\\\1\"}"},
        BusCase{"NotAnObject", "[\"USB\"]"},
        BusCase{"UsbWithoutDevice", "{\"BusType\":\"USB\",\"PNPDeviceID\":\"  \",\"Model\":\"m\"}"}),
    [](const auto& info) { return info.param.name; });

// The ejector the guard is given on Windows, over the same fakes.
class WindowsEjector : public ::testing::Test {
protected:
    WindowsEjector() { drives.drives['E'].device_number = 3; }

    FakeDrivePlatform drives;
    FakeEjectPlatform platform;
    std::vector<std::chrono::milliseconds> waits;
    WindowsCardEjector ejector{drives, platform, [this](std::chrono::milliseconds wait) { waits.push_back(wait); }};
};

TEST_F(WindowsEjector, NamesDrivesByLetter) {
    EXPECT_TRUE(ejector.names_windows());
    EXPECT_EQ(ejector.drive_of("e:/DCIM"), "E");
    EXPECT_EQ(eject_refusal([&] { ejector.drive_of("\\\\servidor\\cartao"); }), NOT_A_DRIVE);
    EXPECT_EQ(ejector.drive_name("E"), "E:");
}

TEST_F(WindowsEjector, ReportsOnlyTheCardsOwnDisk) {
    EXPECT_THAT(ejector.disks_removed_with(DeviceIdentity{3, "USB", "USBSTOR\\1", "", "E"}), ElementsAre(3u));
}

TEST_F(WindowsEjector, TheDriveIsPresentWhileItsRootExists) {
    platform.roots = {"E:\\"};
    EXPECT_TRUE(ejector.drive_present("E"));
    EXPECT_FALSE(ejector.drive_present("F"));
    EXPECT_THAT(platform.calls, ElementsAre("root_exists E:\\", "root_exists F:\\"));
}

TEST_F(WindowsEjector, ProbesThroughPowerShell) {
    platform.powershell.output = GOOD_ANSWER;
    EXPECT_EQ(ejector.probe_removable_disk("E:\\DCIM"), (DeviceIdentity{3, "USB", "USBSTOR\\1", "m", "E"}));
}

TEST_F(WindowsEjector, RequestsWithItsOwnWait) {
    platform.nodes[1] = FakeNode{"USBSTOR\\1", 0x4, std::nullopt};
    platform.eject_answers = {{0, 5, ""}, {0, 0, ""}};
    const EjectRequest request = ejector.request_eject(DeviceIdentity{3, "USB", "USBSTOR\\1", "m", "E"});
    EXPECT_EQ(request.method, "pnp");
    EXPECT_THAT(waits, ElementsAre(600ms));
}

}  // namespace
}  // namespace veldan::devices
