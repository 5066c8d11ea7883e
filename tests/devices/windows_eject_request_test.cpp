// The Windows ejection request: which device node is asked, how vetoes are retried or fall
// back to the medium, the medium's steps failing one by one, and our own drive polling kept
// off the card for exactly as long as the request runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "devices/probing_suspension.hpp"
#include "devices/windows_ejection.hpp"
#include "fake_eject_platform.hpp"
#include "support/eject_refusal.hpp"

namespace veldan::devices {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Waits = std::vector<std::chrono::milliseconds>;

constexpr const char* DISK_ID = "USBSTOR\\DISK&VEN_GENERIC&PROD_SD/MMC&REV_1.00\\000000000819&0";
constexpr const char* READER_ID = "USB\\VID_0BDA&PID_0129\\20100201396000000";
constexpr const char* PNP_ACCEPTED = "Windows aceitou a remoção segura do dispositivo.";
constexpr const char* MEDIA_EJECTED = "Mídia desmontada e ejetada pelo Windows.";

using veldan::testing::eject_refusal;

// A USB card reader as Windows shows it: the disk (1) below the removable reader (2), below a
// root hub (3), a PCI controller (4) and the tree's root (5).
class PnpEject : public ::testing::Test {
protected:
    PnpEject() {
        platform.nodes = {
            {1, FakeNode{DISK_ID, 0x10 | 0x80, 2}},
            {2, FakeNode{READER_ID, 0x4 | 0x200, 3}},
            {3, FakeNode{"USB\\ROOT_HUB30\\4&2D4E4A4B&0&0", 0x4, 4}},
            {4, FakeNode{"PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0", 0, 5}},
            {5, FakeNode{"HTREE\\ROOT\\0", 0, std::nullopt}},
        };
    }

    EjectRequest eject() { return request_pnp_eject(platform, identity, wait); }

    FakeEjectPlatform platform;
    DeviceIdentity identity{3, "USB", DISK_ID, "Generic- SD/MMC USB Device", "E"};
    Waits waits;
    EjectWait wait = [this](std::chrono::milliseconds time) { waits.push_back(time); };
};

TEST_F(PnpEject, EjectsTheRemovableReaderAboveTheDisk) {
    const EjectRequest request = eject();
    EXPECT_EQ(request, (EjectRequest{"pnp", "Generic- SD/MMC USB Device", "USB", READER_ID, PNP_ACCEPTED}));
    EXPECT_THAT(platform.calls_named("request_device_eject"), ElementsAre("request_device_eject 2"));
    EXPECT_THAT(platform.calls_named("locate_node"), ElementsAre(std::string("locate_node ") + DISK_ID));
    EXPECT_THAT(platform.calls_named("open_volume"), IsEmpty());
}

TEST_F(PnpEject, EjectsARemovableDiskNodeItself) {
    platform.nodes[1].capabilities = 0x4;
    EXPECT_EQ(eject().node, DISK_ID);
    EXPECT_THAT(platform.calls_named("request_device_eject"), ElementsAre("request_device_eject 1"));
    EXPECT_THAT(platform.calls_named("parent_node"), IsEmpty());
}

TEST_F(PnpEject, RefusesAnIdentityThatIsNotRemovable) {
    for (const DeviceIdentity& bad : {DeviceIdentity{3, "SATA", DISK_ID, "", "E"},
                                      DeviceIdentity{3, "USB", "", "", "E"}}) {
        identity = bad;
        EXPECT_EQ(eject_refusal([&] { eject(); }), "Identificação PnP não autorizada para ejeção.");
    }
    EXPECT_THAT(platform.calls, IsEmpty());
}

TEST_F(PnpEject, AcceptsALowerCaseBus) {
    identity.bus_type = "usb";
    EXPECT_EQ(eject().method, "pnp");
}

TEST_F(PnpEject, MovesOurFolderOffTheCardBeforeAskingWindows) {
    platform.cwd = "E:\\DCIM";
    eject();
    EXPECT_EQ(platform.cwd, "C:\\Windows");
    EXPECT_LT(std::find(platform.calls.begin(), platform.calls.end(), "set_current_directory C:\\Windows"),
              std::find(platform.calls.begin(), platform.calls.end(), "request_device_eject 2"));
}

TEST_F(PnpEject, ReportsADiskWindowsCannotFind) {
    identity.pnp_device_id = "USBSTOR\\GONE";
    EXPECT_EQ(eject_refusal([&] { eject(); }), "Dispositivo PnP não encontrado (código 13). Faça a ejeção manual.");
    EXPECT_THAT(platform.calls_named("request_device_eject"), IsEmpty());
    EXPECT_THAT(platform.calls_named("open_volume"), IsEmpty());
}

struct ChainCase {
    std::string name;
    // Changes the reader's tree before the request.
    void (*shape)(FakeEjectPlatform&);
};

void PrintTo(const ChainCase& value, std::ostream* out) { *out << value.name; }

class NoRemovableNode : public PnpEject, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(NoRemovableNode, EjectsOnlyTheMedium) {
    GetParam().shape(platform);
    const EjectRequest request = eject();
    EXPECT_EQ(request, (EjectRequest{"media", "Generic- SD/MMC USB Device", "USB", "", MEDIA_EJECTED}));
    EXPECT_THAT(platform.calls_named("request_device_eject"), IsEmpty());
    EXPECT_THAT(platform.calls_named("open_volume"), ElementsAre("open_volume \\\\.\\E:"));
}

INSTANTIATE_TEST_SUITE_P(
    Chains, NoRemovableNode,
    ::testing::Values(
        // An internal SD slot: the disk hangs straight off the PCI controller, which is
        // marked removable but must never be ejected.
        ChainCase{"PciAncestorFirst",
                  [](FakeEjectPlatform& p) {
                      p.nodes[2] = FakeNode{"PCI\\VEN_10EC&DEV_522A\\4&1", 0x4, 5};
                  }},
        ChainCase{"LowerCaseRootHub",
                  [](FakeEjectPlatform& p) {
                      p.nodes[2] = FakeNode{"usb\\root_hub30\\4&1", 0x4, 4};
                  }},
        ChainCase{"VolumeNode", [](FakeEjectPlatform& p) { p.nodes[2].id = "STORAGE\\VOLUME\\{1}#0"; }},
        ChainCase{"SoftwareDevice", [](FakeEjectPlatform& p) { p.nodes[2].id = "SWD\\WPDBUSENUM\\1"; }},
        ChainCase{"AcpiNode", [](FakeEjectPlatform& p) { p.nodes[2].id = "ACPI\\PNP0A08\\0"; }},
        ChainCase{"RootEnumerated", [](FakeEjectPlatform& p) { p.nodes[2].id = "ROOT\\VOLMGR\\0000"; }},
        ChainCase{"NoParent", [](FakeEjectPlatform& p) { p.nodes[1].parent = std::nullopt; }},
        ChainCase{"ParentIdUnknown", [](FakeEjectPlatform& p) { p.nodes[2].id = std::nullopt; }},
        ChainCase{"ParentIdEmpty", [](FakeEjectPlatform& p) { p.nodes[2].id = ""; }},
        ChainCase{"CapabilitiesUnknown", [](FakeEjectPlatform& p) { p.nodes[2].capabilities = std::nullopt; }}),
    [](const auto& info) { return info.param.name; });

TEST_F(PnpEject, LooksAtNoMoreThanEightNodes) {
    // A chain of nine nodes, none removable but the ninth.
    platform.nodes.clear();
    for (DeviceNode node = 1; node <= 9; ++node) {
        platform.nodes[node] = FakeNode{"USB\\HUB\\" + std::to_string(node), node == 9 ? 0x4u : 0u, node + 1};
    }
    identity.pnp_device_id = "USB\\HUB\\1";
    EXPECT_EQ(eject().method, "media");
    EXPECT_THAT(platform.calls_named("node_id"), SizeIs(8));
    EXPECT_THAT(platform.calls_named("node_id"), Each(::testing::Ne("node_id 9")));
    EXPECT_THAT(platform.calls_named("request_device_eject"), IsEmpty());
}

TEST_F(PnpEject, FindsARemovableEighthNode) {
    platform.nodes.clear();
    for (DeviceNode node = 1; node <= 8; ++node) {
        platform.nodes[node] = FakeNode{"USB\\HUB\\" + std::to_string(node), node == 8 ? 0x4u : 0u, node + 1};
    }
    identity.pnp_device_id = "USB\\HUB\\1";
    EXPECT_EQ(eject().node, "USB\\HUB\\8");
}

struct VetoSequence {
    std::string name;
    std::vector<EjectAnswer> answers;
    std::size_t requests;
    Waits waits;
    // "pnp" or "media", or the refusal's text.
    std::string outcome;
};

void PrintTo(const VetoSequence& value, std::ostream* out) { *out << value.name; }

class Vetoes : public PnpEject, public ::testing::WithParamInterface<VetoSequence> {};

TEST_P(Vetoes, RetryOnlyWhileInUseAndNeverTakeAnOpenMedium) {
    const VetoSequence& c = GetParam();
    platform.eject_answers = c.answers;
    std::string outcome;
    try {
        outcome = eject().method;
    } catch (const EjectError& error) {
        outcome = error.what();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_THAT(platform.calls_named("request_device_eject"), SizeIs(c.requests));
    EXPECT_EQ(waits, c.waits);
    EXPECT_THAT(platform.calls_named("open_volume"), SizeIs(c.outcome == "media" ? 1u : 0u));
}

constexpr const char* IN_USE_ADVICE =
    ". Feche janelas do Explorador, visualizadores e editores que usam o cartão e tente novamente.";

INSTANTIATE_TEST_SUITE_P(
    Sequences, Vetoes,
    ::testing::Values(
        VetoSequence{"AcceptedAtOnce", {{0, 0, ""}}, 1, {}, "pnp"},
        VetoSequence{"InUseEveryTime",
                     {{23, 5, "\\Device\\HarddiskVolume9"}},
                     3,
                     {600ms, 600ms, 600ms},
                     std::string("Windows recusou a ejeção: há arquivos ou pastas abertos na unidade") + IN_USE_ADVICE},
        VetoSequence{"AppHoldsItEveryTime",
                     {{23, 3, "Lightroom.exe"}},
                     3,
                     {600ms, 600ms, 600ms},
                     std::string("Windows recusou a ejeção: um aplicativo está usando a unidade: Lightroom.exe") +
                         IN_USE_ADVICE},
        VetoSequence{"LastInUseVetoIsReported",
                     {{23, 2, ""}, {23, 4, "WSearch"}, {23, 3, "explorer.exe"}},
                     3,
                     {600ms, 600ms, 600ms},
                     std::string("Windows recusou a ejeção: um aplicativo está usando a unidade: explorer.exe") +
                         IN_USE_ADVICE},
        VetoSequence{"AcceptedOnSecondTry", {{23, 5, ""}, {0, 0, ""}}, 2, {600ms}, "pnp"},
        VetoSequence{"AcceptedOnThirdTry", {{23, 2, ""}, {23, 2, ""}, {0, 0, ""}}, 3, {600ms, 600ms}, "pnp"},
        VetoSequence{"IllegalDeviceRequest", {{23, 8, "USBSTOR\\DISK"}}, 1, {}, "media"},
        VetoSequence{"UnknownVeto", {{23, 42, ""}}, 1, {}, "media"},
        VetoSequence{"InUseThenIllegal", {{23, 5, ""}, {23, 8, ""}}, 2, {600ms}, "media"},
        VetoSequence{"FailedWithoutVeto", {{23, 0, ""}}, 1, {}, "media"},
        VetoSequence{"VetoWithoutFailure", {{0, 6, ""}}, 1, {}, "media"}),
    [](const auto& info) { return info.param.name; });

// The medium path, reached through an internal slot with no removable node.
class MediaEject : public PnpEject {
protected:
    MediaEject() { platform.nodes[2].capabilities = 0; }
};

struct MediaCase {
    std::string name;
    FakeVolumeBehaviour volume;
    // The refusal's text; empty when the medium is ejected.
    std::string refusal;
    std::vector<std::string> steps;  // after open_volume
    Waits waits;
};

void PrintTo(const MediaCase& value, std::ostream* out) { *out << value.name; }

class MediaSteps : public MediaEject, public ::testing::WithParamInterface<MediaCase> {};

std::vector<std::string> steps_after_open(const std::vector<std::string>& calls) {
    const auto opened = [](const std::string& call) { return call.starts_with("open_volume"); };
    const auto open = std::find_if(calls.begin(), calls.end(), opened);
    return open == calls.end() ? std::vector<std::string>{} : std::vector<std::string>(open + 1, calls.end());
}

TEST_P(MediaSteps, StopAtTheFirstRefusalAndAlwaysClose) {
    const MediaCase& c = GetParam();
    platform.volume = c.volume;
    std::string outcome;
    try {
        outcome = eject().message;
    } catch (const EjectError& error) {
        outcome = error.what();
    }
    EXPECT_EQ(outcome, c.refusal.empty() ? std::string(MEDIA_EJECTED) : c.refusal);
    EXPECT_EQ(steps_after_open(platform.calls), c.steps);
    EXPECT_EQ(waits, c.waits);
    EXPECT_EQ(platform.open_volumes, 0);
}

std::vector<std::string> repeated(const std::string& step, int times) { return std::vector<std::string>(times, step); }

template <typename... Parts>
std::vector<std::string> joined(const Parts&... parts) {
    std::vector<std::string> out;
    (out.insert(out.end(), parts.begin(), parts.end()), ...);
    return out;
}

using Steps = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Volumes, MediaSteps,
    ::testing::Values(
        MediaCase{"Ejected",
                  {},
                  "",
                  {"flush", "lock", "dismount", "allow_removal", "eject_media", "close_volume"},
                  {}},
        MediaCase{"CannotOpen",
                  {.opens = false},
                  "Não foi possível abrir a unidade para ejeção. Feche janelas e programas que usam o cartão.",
                  {},
                  {}},
        MediaCase{"NeverLocks",
                  {.lock_failures = LOCK_NEVER},
                  "Windows recusou a ejeção: há arquivos ou pastas abertos no cartão. Feche o Explorador de Arquivos, "
                  "visualizadores e editores que usam a unidade e tente novamente.",
                  joined(Steps{"flush"}, repeated("lock", 16), Steps{"close_volume"}),
                  Waits(16, 250ms)},
        MediaCase{"LocksAtTheLastTry",
                  {.lock_failures = 15},
                  "",
                  joined(Steps{"flush"}, repeated("lock", 16),
                         Steps{"dismount", "allow_removal", "eject_media", "close_volume"}),
                  Waits(15, 250ms)},
        MediaCase{"DismountRefused",
                  {.dismounts = false},
                  "Windows não desmontou o volume. Use \"Remover hardware com segurança\" na bandeja do sistema.",
                  {"flush", "lock", "dismount", "close_volume"},
                  {}},
        MediaCase{"RemovalPreventionIgnored",
                  {.allows_removal = false},
                  "",
                  {"flush", "lock", "dismount", "allow_removal", "eject_media", "close_volume"},
                  {}},
        MediaCase{"ReaderRefusesEjection",
                  {.ejects = false},
                  "O leitor não aceitou a ejeção da mídia. Use \"Remover hardware com segurança\" na bandeja do "
                  "sistema.",
                  {"flush", "lock", "dismount", "allow_removal", "eject_media", "close_volume"},
                  {}}),
    [](const auto& info) { return info.param.name; });

TEST(EjectMedia, OpensTheVolumeOfTheLetterAsGiven) {
    FakeEjectPlatform platform;
    eject_media(platform, "e", [](std::chrono::milliseconds) {});
    EXPECT_THAT(platform.calls_named("open_volume"), ElementsAre("open_volume \\\\.\\E:"));
}

TEST(EjectMedia, RefusesWithoutOpeningWhenThereIsNoLetter) {
    FakeEjectPlatform platform;
    for (const char* letter : {"", "\\", "1"}) {
        EXPECT_EQ(eject_refusal([&] { eject_media(platform, letter, [](std::chrono::milliseconds) {}); }),
                  "Não foi possível abrir a unidade para ejeção. Feche janelas e programas que usam o cartão.");
    }
    EXPECT_THAT(platform.calls, IsEmpty());
}

struct SuspensionCase {
    std::string name;
    void (*shape)(FakeEjectPlatform&, DeviceIdentity&);
};

void PrintTo(const SuspensionCase& value, std::ostream* out) { *out << value.name; }

class ProbingDuringRequest : public PnpEject, public ::testing::WithParamInterface<SuspensionCase> {};

TEST_P(ProbingDuringRequest, IsSuspendedForEveryCallAndResumedAfterwards) {
    GetParam().shape(platform, identity);
    ASSERT_FALSE(is_suspended("E"));
    std::vector<std::string> unsuspended;
    platform.on_call = [&](const std::string& call) {
        // Moving our own folder comes first and needs no suspension; everything after it does.
        if (call.starts_with("current_directory") || call.starts_with("set_current_directory") ||
            call.starts_with("environment_variable") || call.starts_with("home_folder")) {
            return;
        }
        if (!is_suspended("E")) unsuspended.push_back(call);
    };
    try {
        eject();
    } catch (const EjectError&) {
    }
    EXPECT_THAT(unsuspended, IsEmpty());
    EXPECT_THAT(platform.calls, Contains(::testing::StartsWith("locate_node")));
    EXPECT_FALSE(is_suspended("E"));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ProbingDuringRequest,
    ::testing::Values(
        SuspensionCase{"Accepted", [](FakeEjectPlatform&, DeviceIdentity&) {}},
        SuspensionCase{"InUse", [](FakeEjectPlatform& p, DeviceIdentity&) { p.eject_answers = {{23, 5, ""}}; }},
        SuspensionCase{"NodeNotFound", [](FakeEjectPlatform&, DeviceIdentity& i) { i.pnp_device_id = "X\\GONE"; }},
        SuspensionCase{"MediaEjected", [](FakeEjectPlatform& p, DeviceIdentity&) { p.eject_answers = {{23, 8, ""}}; }},
        SuspensionCase{"MediaCannotOpen",
                       [](FakeEjectPlatform& p, DeviceIdentity&) {
                           p.eject_answers = {{23, 8, ""}};
                           p.volume.opens = false;
                       }},
        SuspensionCase{"MediaLocked",
                       [](FakeEjectPlatform& p, DeviceIdentity&) {
                           p.eject_answers = {{23, 8, ""}};
                           p.volume.lock_failures = LOCK_NEVER;
                       }},
        SuspensionCase{"MediaNotEjected",
                       [](FakeEjectPlatform& p, DeviceIdentity&) {
                           p.eject_answers = {{23, 8, ""}};
                           p.volume.ejects = false;
                       }}),
    [](const auto& info) { return info.param.name; });

TEST_F(PnpEject, SuspendsTheCardsLetterOnly) {
    bool other_suspended = false;
    platform.on_call = [&](const std::string&) { other_suspended = other_suspended || is_suspended("F"); };
    eject();
    EXPECT_FALSE(other_suspended);
}

}  // namespace
}  // namespace veldan::devices
