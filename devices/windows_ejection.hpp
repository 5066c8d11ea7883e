#pragma once
// Safe removal of a memory card on Windows, the way the system's own safe-removal feature
// does it, and never more forcefully: release our own hold on the drive, ask Windows to eject
// the removable device that holds the disk (normally the USB reader), and when there is no
// such device or Windows refuses for a reason other than the drive being in use, lock,
// dismount and eject only the medium. Any refusal stops the ejection with an explanation.
//
// Every refusal is a core::EjectError with a finished Portuguese message.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devices/card_ejector.hpp"
#include "devices/drive_platform.hpp"
#include "devices/eject_platform.hpp"

namespace veldan::devices {

// Blocks the calling thread for the given time; tests pass one that only records it.
using EjectWait = std::function<void(std::chrono::milliseconds)>;

// The upper-case drive letter of a source that begins with a letter, a colon and a backslash
// or slash ("e:/DCIM" gives "E"); refuses anything else, network shares and relative paths
// included.
std::string drive_letter(const std::string& source);

// Windows' veto types for an application that holds the drive and for files open on it; the
// Linux ejector words its in-use refusals the same way.
inline constexpr std::uint32_t VETO_WINDOWS_APP = 3;
inline constexpr std::uint32_t VETO_OUTSTANDING_OPEN = 5;

// What Windows' veto type means, for the operator; codes 3 and 4 name the application or
// service that holds the drive when Windows says which.
std::string veto_text(std::uint32_t veto_type, const std::string& veto_name = "");

// Moves the process's current folder off drive `letter` (to the Windows folder, or the home
// folder when that is unknown), so that our own folder handle does not veto the ejection.
// Failures are ignored: the ejection itself reports what still holds the drive.
void release_own_handles(EjectPlatform& platform, std::string_view letter);

// The removable disk behind `source`, as Windows identifies it through PowerShell. Refuses a
// source without a drive letter, a disk without a disk number, and any bus but USB, SD or MMC.
DeviceIdentity probe_removable_disk(DrivePlatform& drives, EjectPlatform& platform, const std::string& source);

struct RemovableNode {
    DeviceNode node = 0;
    std::string id;
};

// The first node from the disk up that Windows marks as removable, looking at no more than 8
// nodes and stopping at the controllers, hubs and system nodes above any reader. Empty when
// there is none; refuses when the disk's own node cannot be found.
std::optional<RemovableNode> find_removable_node(EjectPlatform& platform, const std::string& device_id);

// Asks Windows to eject the removable device of `identity`, or only its medium when there is
// no removable device or the refusal was not about the drive being in use. Returns once
// Windows accepted; does not wait for the drive to disappear. Our own drive polling leaves the
// letter alone for the whole request.
EjectRequest request_pnp_eject(EjectPlatform& platform, const DeviceIdentity& identity, const EjectWait& wait);

// Locks, dismounts and ejects the medium in drive `letter`; the volume is closed again
// however that ends.
void eject_media(EjectPlatform& platform, std::string_view letter, const EjectWait& wait);

// The card ejector of a Windows machine. The disks in a multi-slot reader's other slots are
// not looked for: only the card's own disk is reported as going away with it.
class WindowsCardEjector final : public CardEjector {
public:
    WindowsCardEjector(DrivePlatform& drives, EjectPlatform& platform, EjectWait wait);

    bool names_windows() const override;
    std::string drive_of(const std::string& source) override;
    std::string drive_name(const std::string& drive) override;
    DeviceIdentity probe_removable_disk(const std::string& source) override;
    std::vector<std::uint32_t> disks_removed_with(const DeviceIdentity& identity) override;
    EjectRequest request_eject(const DeviceIdentity& identity) override;
    bool drive_present(const std::string& drive) override;

private:
    DrivePlatform& drives_;
    EjectPlatform& platform_;
    EjectWait wait_;
};

#ifdef _WIN32
// This machine's ejector, over the Windows drive queries and ejection calls, waiting for real.
CardEjector& windows_card_ejector();
#endif

}  // namespace veldan::devices
