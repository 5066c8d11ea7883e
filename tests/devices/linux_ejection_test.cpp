// Ejecting a card on Linux: the probe's bus rules on fake machines, and real unmounts of an
// exFAT card image that a fake sysfs places on a USB reader.
#include "devices/linux_ejection.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "devices/probing_suspension.hpp"
#include "support/fake_linux_system.hpp"
#include "support/mounts.hpp"
#include "support/temp_dir.hpp"

namespace veldan::devices {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr const char* READER = "/devices/pci0000:00/0000:00:14.0/usb2/2-1";
constexpr const char* SLOT_1 = "/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdb";
constexpr const char* SLOT_2 = "/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:1/block/sdc";
constexpr const char* SLOT_3 = "/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:2/block/sdd";
constexpr const char* OTHER_USB =
    "/devices/pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0/block/sde";
constexpr const char* SD_SLOT = "/devices/pci0000:00/0000:00:1c.0/0000:02:00.0/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0";
constexpr const char* SATA = "/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
constexpr const char* NVME = "/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1";
constexpr const char* VIRTIO = "/devices/pci0000:00/0000:00:04.0/virtio1/block/vda";
constexpr const char* ODD = "/devices/platform/odd/block/xyz";

// A USB reader with three slots, another USB stick, a built-in SD slot and internal disks,
// each with a file system mounted under /media/fake.
class FakeEjectionMachine : public ::testing::Test {
protected:
    void SetUp() override {
        machine.add_usb_device(READER);
        machine.add_usb_device("/devices/pci0000:00/0000:00:14.0/usb2/2-2");
        machine.add_disk(SLOT_1, {8, 16}, true, "CF Reader");
        machine.add_partition(SLOT_1, "sdb1", {8, 17});
        machine.add_disk(SLOT_2, {8, 32}, true, "SD Reader");
        machine.add_disk(SLOT_3, {8, 48}, true, "MS Reader");
        machine.add_disk(OTHER_USB, {8, 64}, true, "Flash");
        machine.add_disk(SD_SLOT, {179, 0}, false);
        testing::write_file(machine.sys_path(SD_SLOT) / "device/name", "SD64G\n");
        machine.add_partition(SD_SLOT, "mmcblk0p1", {179, 1});
        machine.add_disk(SATA, {8, 0}, false, "WDC");
        machine.add_disk(NVME, {259, 0}, false, "Samsung");
        machine.add_disk(VIRTIO, {253, 0}, false);
        machine.add_disk(ODD, {240, 0}, false);
        machine.set_mountinfo(
            "31 27 8:17 / /media/fake/CF rw - exfat /dev/sdb1 rw\n"
            "32 27 179:1 / /media/fake/SD rw - vfat /dev/mmcblk0p1 rw\n"
            "33 27 8:0 / /media/fake/SATA rw - ext4 /dev/sda rw\n"
            "34 27 259:0 / /media/fake/NVME rw - ext4 /dev/nvme0n1 rw\n"
            "35 27 253:0 / /media/fake/VIRTIO rw - ext4 /dev/vda rw\n"
            "36 27 240:0 / /media/fake/ODD rw - ext4 /dev/xyz rw\n"
            "37 27 8:97 / /media/fake/GONE rw - ext4 /dev/sdg1 rw\n"
            "38 27 0:50 / /media/fake/NAS rw - nfs4 nas:/x rw\n"
            "39 35 0:51 / /media/fake/VIRTIO/ram rw - tmpfs tmpfs rw\n");
    }

    FakeLinuxSystem machine;
    ScopedSystemPaths scoped{machine.paths()};
    DirectEjection direct;
    LinuxCardEjector ejector{direct};
};

TEST_F(FakeEjectionMachine, IdentifiesACardInAUsbReaderOrAnSdSlot) {
    EXPECT_EQ(ejector.probe_removable_disk("/media/fake/CF/DCIM/100CANON"),
              (DeviceIdentity{disk_id({8, 16}), "USB", SLOT_1, "CF Reader", "/media/fake/CF"}));
    EXPECT_EQ(ejector.probe_removable_disk("/media/fake/SD"),
              (DeviceIdentity{disk_id({179, 0}), "MMC", SD_SLOT, "SD64G", "/media/fake/SD"}));
    EXPECT_FALSE(ejector.names_windows());
    EXPECT_EQ(ejector.drive_of("/media/fake/CF/DCIM/../DCIM"), "/media/fake/CF");
    EXPECT_EQ(ejector.drive_name("/media/fake/CF"), "/media/fake/CF");
    EXPECT_TRUE(ejector.drive_present("/media/fake/CF"));
    EXPECT_FALSE(ejector.drive_present("/media/fake/CF/DCIM"));
}

struct RefusedProbe {
    std::string source;
    std::string message;
};

void PrintTo(const RefusedProbe& value, std::ostream* out) { *out << value.source; }

class RefusedProbes : public FakeEjectionMachine, public ::testing::WithParamInterface<RefusedProbe> {};

TEST_P(RefusedProbes, NameTheReason) {
    try {
        ejector.probe_removable_disk(GetParam().source);
        ADD_FAILURE() << "accepted";
    } catch (const EjectError& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Source, RefusedProbes,
    ::testing::Values(
        RefusedProbe{"/media/fake/SATA/x", "Este leitor não pode ser ejetado pelo programa: ejete o cartão pelo sistema antes de retirá-lo."},
        RefusedProbe{"/media/fake/NVME", "Este leitor não pode ser ejetado pelo programa: ejete o cartão pelo sistema antes de retirá-lo."},
        RefusedProbe{"/media/fake/VIRTIO", "Este leitor não pode ser ejetado pelo programa: ejete o cartão pelo sistema antes de retirá-lo."},
        RefusedProbe{"/media/fake/ODD", "Este leitor não pode ser ejetado pelo programa: ejete o cartão pelo sistema antes de retirá-lo."},
        RefusedProbe{"/media/fake/GONE", "O sistema não identificou o disco físico. Faça a ejeção manual."},
        RefusedProbe{"/media/fake/NAS/fotos", "O sistema não identificou o disco físico. Faça a ejeção manual."},
        // Only the fake mounts exist: the real root folder is not listed here.
        RefusedProbe{"/home/op", "Ejeção disponível apenas para cartão/unidade local montada no sistema."},
        RefusedProbe{"relative/DCIM", "Ejeção disponível apenas para cartão/unidade local montada no sistema."},
        // A card served from memory inside the VIRTIO disk's tree is not on that disk.
        RefusedProbe{"/media/fake/VIRTIO/ram/card",
                     "Ejeção disponível apenas para cartão/unidade local montada no sistema."}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(FakeEjectionMachine, DisksRemovedWithACardAreAllTheSlotsOfItsUsbDevice) {
    const DeviceIdentity card = ejector.probe_removable_disk("/media/fake/CF");
    EXPECT_THAT(ejector.disks_removed_with(card),
                UnorderedElementsAre(disk_id({8, 16}), disk_id({8, 32}), disk_id({8, 48})));
    // A built-in slot is not powered off: only its own card goes.
    EXPECT_THAT(ejector.disks_removed_with(ejector.probe_removable_disk("/media/fake/SD")),
                ElementsAre(disk_id({179, 0})));
}

TEST_F(FakeEjectionMachine, RefusesAnIdentityThatIsNotRemovable) {
    for (const DeviceIdentity& identity : {DeviceIdentity{1, "SATA", SATA, "WDC", "/media/fake/SATA"},
                                           DeviceIdentity{1, "USB", "", "CF", "/media/fake/CF"}}) {
        try {
            ejector.request_eject(identity);
            ADD_FAILURE() << identity.bus_type;
        } catch (const EjectError& error) {
            EXPECT_STREQ(error.what(), "Identificação PnP não autorizada para ejeção.");
        }
    }
}

// Answers unmounts and power-offs as told, and remembers what it was asked.
class ScriptedBackend final : public EjectionBackend {
public:
    UnmountResult unmount(const MountEntry& mount, DeviceNumber device) override {
        unmounted.push_back(mount.mount_point + " " + std::to_string(device.major) + ":" +
                            std::to_string(device.minor));
        return unmount_answer;
    }
    bool power_off(const BlockDisk& disk) override {
        powered_off.push_back(disk.devpath);
        return power_off_answer;
    }

    UnmountResult unmount_answer;
    bool power_off_answer = true;
    std::vector<std::string> unmounted;
    std::vector<std::string> powered_off;
};

class ScriptedEjection : public FakeEjectionMachine {
protected:
    void SetUp() override {
        FakeEjectionMachine::SetUp();
        machine.add_partition(SLOT_1, "sdb2", {8, 18});
        machine.set_mountinfo(
            "31 27 8:17 / /media/fake/CF rw - exfat /dev/sdb1 rw\n"
            "32 31 8:18 / /media/fake/CF/inner rw - vfat /dev/sdb2 rw\n"
            "33 27 8:32 / /media/fake/SLOT2 rw - vfat /dev/sdc rw\n"
            "34 27 179:1 / /media/fake/SD rw - vfat /dev/mmcblk0p1 rw\n");
    }

    std::string refusal(const DeviceIdentity& identity) {
        try {
            scripted.request_eject(identity);
        } catch (const EjectError& error) {
            return error.what();
        }
        return "accepted";
    }

    ScriptedBackend backend;
    LinuxCardEjector scripted{backend};
};

TEST_F(ScriptedEjection, UnmountsEveryPartitionOfTheDiskInnermostFirstAndNothingElse) {
    machine.set_mountinfo(
        "31 27 8:17 / /media/fake/CF rw - exfat /dev/sdb1 rw\n"
        "32 31 8:18 / /media/fake/CF/inner rw - vfat /dev/sdb2 rw\n"
        "34 27 179:1 / /media/fake/SD rw - vfat /dev/mmcblk0p1 rw\n");
    const DeviceIdentity card = scripted.probe_removable_disk("/media/fake/CF");
    EXPECT_EQ(scripted.request_eject(card),
              (EjectRequest{"pnp", "CF Reader", "USB", READER, "O sistema aceitou a remoção segura do dispositivo."}));
    EXPECT_THAT(backend.unmounted, ElementsAre("/media/fake/CF/inner 8:18", "/media/fake/CF 8:17"));
    EXPECT_THAT(backend.powered_off, ElementsAre(SLOT_1));
}

TEST_F(ScriptedEjection, KeepsTheOtherSlotsPoweredWhileOneHasACardMounted) {
    const DeviceIdentity card = scripted.probe_removable_disk("/media/fake/CF");
    EXPECT_EQ(scripted.request_eject(card),
              (EjectRequest{"media", "CF Reader", "USB", "", "Mídia desmontada e ejetada pelo sistema."}));
    EXPECT_THAT(backend.unmounted, ElementsAre("/media/fake/CF/inner 8:18", "/media/fake/CF 8:17"));
    EXPECT_THAT(backend.powered_off, ::testing::IsEmpty());
}

TEST_F(ScriptedEjection, ABuiltInSlotThatCannotBePoweredOffOnlyReleasesTheMedium) {
    backend.power_off_answer = false;
    const DeviceIdentity card = scripted.probe_removable_disk("/media/fake/SD");
    EXPECT_EQ(scripted.request_eject(card),
              (EjectRequest{"media", "SD64G", "MMC", "", "Mídia desmontada e ejetada pelo sistema."}));
    EXPECT_THAT(backend.unmounted, ElementsAre("/media/fake/SD 179:1"));
}

TEST_F(ScriptedEjection, ABusyOrFailedUnmountIsRefusedAndNothingIsPoweredOff) {
    const DeviceIdentity card = scripted.probe_removable_disk("/media/fake/SD");
    backend.unmount_answer = {UnmountResult::Status::busy, {}};
    EXPECT_EQ(refusal(card),
              "O sistema recusou a ejeção: há arquivos ou pastas abertos na unidade. Feche o gerenciador de "
              "arquivos, os terminais, visualizadores e editores que usam o cartão e tente novamente.");
    backend.unmount_answer = {UnmountResult::Status::failed, "Operation not permitted"};
    EXPECT_EQ(refusal(card),
              "O sistema não desmontou o volume. Use \"Remover hardware com segurança\" na bandeja "
              "do sistema.");
    EXPECT_THAT(backend.powered_off, ::testing::IsEmpty());
    EXPECT_FALSE(is_suspended("/media/fake/SD"));
}

// The card's unmount goes through this, so tests can see what held during it.
class WatchingBackend final : public EjectionBackend {
public:
    UnmountResult unmount(const MountEntry& mount, DeviceNumber device) override {
        suspended_during_unmount.push_back(is_suspended(mount.mount_point));
        return direct.unmount(mount, device);
    }
    bool power_off(const BlockDisk& disk) override {
        powered_off.push_back(disk.devpath);
        return direct.power_off(disk);
    }

    DirectEjection direct;
    std::vector<bool> suspended_during_unmount;
    std::vector<std::string> powered_off;
};

// A real card image whose loop device a fake sysfs shows as the first slot of a USB reader.
// The mount table and the processes are this machine's own.
class CardOnFakeUsb : public ::testing::Test {
protected:
    void SetUp() override {
        if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
        machine.add_usb_device(READER);
        machine.add_disk(SLOT_1, number_of(card), true, "CF Reader");
        testing::write_file(card.path() / "DCIM/IMG_0001.CR3", "foto");
        paths = machine.paths();
        paths.proc = "/proc";
        paths.dev = "/dev";
        scoped.emplace(paths);
    }

    static DeviceNumber number_of(const testing::ExfatImage& image) {
        struct stat node {};
        if (::stat(image.loop_device().c_str(), &node) != 0) return {};
        return {::major(node.st_rdev), ::minor(node.st_rdev)};
    }

    std::string remove_attribute() const { return testing::read_file(machine.sys_path(READER) / "remove"); }

    testing::ExfatImage card{64ULL << 20, {"EOS_DIGITAL", "0xCAFE0001"}};
    FakeLinuxSystem machine;
    LinuxSystemPaths paths;
    std::optional<ScopedSystemPaths> scoped;
    WatchingBackend backend;
    LinuxCardEjector ejector{backend};
};

TEST_F(CardOnFakeUsb, IsUnmountedAndItsUsbDevicePoweredOff) {
    const std::string root = card.path().string();
    const DeviceIdentity identity = ejector.probe_removable_disk(root + "/DCIM");
    EXPECT_EQ(identity.bus_type, "USB");
    EXPECT_EQ(identity.letter, root);
    // The application's own working folder on the card must not keep it busy.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(card.path() / "DCIM");

    const EjectRequest request = ejector.request_eject(identity);
    const std::filesystem::path after = std::filesystem::current_path();
    std::filesystem::current_path(before);

    EXPECT_EQ(request,
              (EjectRequest{"pnp", "CF Reader", "USB", READER, "O sistema aceitou a remoção segura do dispositivo."}));
    EXPECT_EQ(after, "/");
    EXPECT_FALSE(ejector.drive_present(root));
    EXPECT_FALSE(card.mounted());
    EXPECT_THAT(backend.suspended_during_unmount, ElementsAre(true));
    EXPECT_FALSE(is_suspended(root));
    EXPECT_THAT(backend.powered_off, ElementsAre(SLOT_1));
    EXPECT_EQ(remove_attribute(), "1");
}

TEST_F(CardOnFakeUsb, OnlyReleasesTheMediumWhileAnotherSlotHasACardMounted) {
    testing::ExfatImage other;
    if (!other.skip_reason().empty()) GTEST_SKIP() << other.skip_reason();
    machine.add_disk(SLOT_2, number_of(other), true, "SD Reader");

    const DeviceIdentity identity = ejector.probe_removable_disk(card.path().string());
    EXPECT_THAT(ejector.disks_removed_with(identity),
                UnorderedElementsAre(identity.disk_number, disk_id(number_of(other))));
    const EjectRequest request = ejector.request_eject(identity);

    EXPECT_EQ(request, (EjectRequest{"media", "CF Reader", "USB", "", "Mídia desmontada e ejetada pelo sistema."}));
    EXPECT_FALSE(card.mounted());
    EXPECT_TRUE(other.mounted());
    EXPECT_THAT(backend.powered_off, ::testing::IsEmpty());
    EXPECT_EQ(remove_attribute(), "");
}

// A process of another program keeps the card busy: through an open file or its working
// folder. It is named, nothing is unmounted and the card stays whole.
struct Holder {
    std::string name;
    bool through_working_folder;
};

void PrintTo(const Holder& value, std::ostream* out) { *out << value.name; }

class CardInUse : public CardOnFakeUsb, public ::testing::WithParamInterface<Holder> {
protected:
    // Starts `sleep` holding the card and returns once it runs: the pipe closes on exec.
    pid_t start_holder() {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
        const std::string file = (card.path() / "DCIM/IMG_0001.CR3").string();
        const std::string folder = (card.path() / "DCIM").string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (GetParam().through_working_folder) {
                if (::chdir(folder.c_str()) != 0) ::_exit(126);
            } else {
                const int fd = ::open(file.c_str(), O_RDONLY);
                if (fd < 0 || ::dup2(fd, STDIN_FILENO) < 0) ::_exit(126);
            }
            ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        char byte = 0;
        while (::read(ready[0], &byte, 1) > 0) {
        }
        ::close(ready[0]);
        return pid;
    }
};

TEST_P(CardInUse, IsRefusedNamingTheProcessAndStaysMountedAndWhole) {
    const pid_t holder = start_holder();
    ASSERT_GT(holder, 0);
    const DeviceIdentity identity = ejector.probe_removable_disk(card.path().string());
    std::string message;
    try {
        ejector.request_eject(identity);
    } catch (const EjectError& error) {
        message = error.what();
    }
    const bool mounted = card.mounted();
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);

    EXPECT_EQ(message, "O sistema recusou a ejeção: um aplicativo está usando a unidade: sleep (" +
                           std::to_string(holder) +
                           "). Feche o gerenciador de arquivos, os terminais, visualizadores e editores que usam o "
                           "cartão e tente novamente.");
    EXPECT_TRUE(mounted);
    EXPECT_TRUE(backend.suspended_during_unmount.empty());
    EXPECT_EQ(testing::read_file(card.path() / "DCIM/IMG_0001.CR3"), "foto");
    EXPECT_EQ(remove_attribute(), "");
    EXPECT_FALSE(is_suspended(card.path().string()));
}

INSTANTIATE_TEST_SUITE_P(Process, CardInUse,
                         ::testing::Values(Holder{"OpenFile", false}, Holder{"WorkingFolder", true}),
                         [](const auto& info) { return info.param.name; });

TEST(RealLoopCard, IsRefusedForItsBusAndLeftMounted) {
    testing::ExfatImage card;
    if (!card.skip_reason().empty()) GTEST_SKIP() << card.skip_reason();
    DirectEjection direct;
    LinuxCardEjector ejector(direct);
    try {
        ejector.probe_removable_disk(card.path().string());
        ADD_FAILURE() << "accepted";
    } catch (const EjectError& error) {
        EXPECT_STREQ(error.what(), "Este leitor não pode ser ejetado pelo programa: ejete o cartão pelo sistema antes de retirá-lo.");
    }
    EXPECT_TRUE(card.mounted());
    EXPECT_TRUE(ejector.drive_present(card.path().string()));
}

}  // namespace
}  // namespace veldan::devices
