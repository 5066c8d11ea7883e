#pragma once
// What the ejection guard asks of the system that removes a card. Windows and Linux each have
// their own answer behind this one interface, so the guard's rules (which job may eject, is it
// still the same card, did the drive really go away) are written and tested once.
//
// Every refusal is a core::EjectError carrying a finished Portuguese message for the operator.
#include <cstdint>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace veldan::devices {

using core::EjectError;

// The removable disk that holds a card, as the system identified it at the time of the probe.
struct DeviceIdentity {
    // The physical disk number of the drive listing (Volume::physical_disk) at probe time.
    std::uint32_t disk_number = 0;
    // "USB", "SD" or "MMC".
    std::string bus_type;
    // The system's identifier of the disk device (a PnP instance id; a sysfs device on Linux).
    std::string pnp_device_id;
    std::string model;
    // The drive that holds the card: its letter on Windows, its mount point on Linux.
    std::string letter;

    bool operator==(const DeviceIdentity&) const = default;
};

// An ejection the system accepted. It does not say that the drive is gone: the guard watches
// for that itself.
struct EjectRequest {
    // "pnp" when the device was removed, "media" when only the medium was.
    std::string method;
    std::string device;  // the identity's model
    std::string bus;     // the identity's bus
    std::string node;    // for "pnp": the device that was removed
    std::string message;

    bool operator==(const EjectRequest&) const = default;
};

// {"requested": true, "method", "device", "bus", "node" (for "pnp" only), "message"}.
core::Json eject_request_object(const EjectRequest& request);

// The rules every ejector applies before it asks its system for anything: only a card on a
// USB, SD or MMC disk is ever ejected. `bus` is upper-case.
bool ejectable_bus(const std::string& bus);
// The refusal of a disk found on another bus, or on none, in words that say what to do instead.
EjectError blocked_bus();
// The refusal of an identity that no probe of ours would have made.
void check_identity(const DeviceIdentity& identity);

class CardEjector {
public:
    virtual ~CardEjector() = default;

    // True where the operator's texts name Windows; elsewhere they name "o sistema".
    virtual bool names_windows() const = 0;
    // The drive that holds `source`: the upper-case letter on Windows, the mount point on Linux.
    // Two sources share a drive exactly when their answers are equal. Refuses a source that
    // lies on no drive that can be ejected.
    virtual std::string drive_of(const std::string& source) = 0;
    // How the drive is named to the operator: "E:" on Windows, the mount point on Linux.
    virtual std::string drive_name(const std::string& drive) = 0;
    // The removable disk behind `source`; refuses internal disks and anything not on USB, SD or MMC.
    virtual DeviceIdentity probe_removable_disk(const std::string& source) = 0;
    // Every physical disk that the ejection of `identity` takes away with it, its own included:
    // a card reader with several slots removes the cards in its other slots too.
    virtual std::vector<std::uint32_t> disks_removed_with(const DeviceIdentity& identity) = 0;
    // Asks the system to eject; never forces. Returns once the system accepted the request.
    virtual EjectRequest request_eject(const DeviceIdentity& identity) = 0;
    // Whether the drive is still mounted.
    virtual bool drive_present(const std::string& drive) = 0;
};

// This machine's ejector.
CardEjector& host_card_ejector();

}  // namespace veldan::devices
