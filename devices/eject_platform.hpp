#pragma once
// The Windows calls a safe card ejection rests on (Configuration Manager, volume requests,
// PowerShell, the process's own folder), behind an interface of our own so that the ejection
// strategy on top runs anywhere against a fake. "Unknown" is an empty optional, and a refusal
// is an answer, not an error: the strategy decides what each one means.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/windows_process.hpp"

namespace veldan::devices {

// A device node of the Plug and Play tree, as Configuration Manager hands it out.
using DeviceNode = std::uint32_t;

struct NodeLookup {
    // Configuration Manager's result code; 0 means found.
    std::uint32_t status = 0;
    DeviceNode node = 0;
};

struct EjectAnswer {
    // Configuration Manager's result code; 0 means accepted, unless a veto type is set.
    std::uint32_t result = 0;
    // Windows' PNP_VETO_TYPE; 0 when nothing vetoed.
    std::uint32_t veto_type = 0;
    // The application, service or device behind the veto, when Windows names one.
    std::string veto_name;
};

// A volume opened for reading and writing, shared for reading and writing, so that it can be
// locked, dismounted and ejected. Destroying the object closes the handle, which also
// releases a lock still held.
class EjectVolume {
public:
    virtual ~EjectVolume() = default;

    virtual void flush() = 0;
    virtual bool lock() = 0;
    virtual bool dismount() = 0;
    // Lifts any prevention of medium removal.
    virtual bool allow_removal() = 0;
    virtual bool eject_media() = 0;
};

class EjectPlatform {
public:
    virtual ~EjectPlatform() = default;

    // The node of a device instance id such as "USBSTOR\DISK&VEN_...".
    virtual NodeLookup locate_node(const std::string& device_id) = 0;
    // The device instance id of a node; empty when Windows cannot give it.
    virtual std::optional<std::string> node_id(DeviceNode node) = 0;
    // The node's capability bits; empty when Windows cannot give them.
    virtual std::optional<std::uint32_t> node_capabilities(DeviceNode node) = 0;
    // Empty at the top of the tree or when Windows cannot give the parent.
    virtual std::optional<DeviceNode> parent_node(DeviceNode node) = 0;
    // Asks Windows to prepare the node for safe removal, without any dialog of its own.
    virtual EjectAnswer request_device_eject(DeviceNode node) = 0;

    // `device_path` is a volume path such as "\\.\E:". Null when it cannot be opened.
    virtual std::unique_ptr<EjectVolume> open_volume(const std::string& device_path) = 0;

    // Runs the system's PowerShell with `arguments`, without a window, terminating it when
    // `limit` runs out.
    virtual ProcessRun run_powershell(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) = 0;

    virtual std::string current_directory() = 0;
    // False when the folder could not be made current.
    virtual bool set_current_directory(const std::string& path) = 0;
    // Empty when the variable is not set.
    virtual std::optional<std::string> environment_variable(const std::string& name) = 0;
    // The user's home folder; empty when it is not known.
    virtual std::string home_folder() = 0;
    // Whether a drive root such as "E:\" is there.
    virtual bool root_exists(const std::string& root) = 0;
};

#ifdef _WIN32
EjectPlatform& win32_eject_platform();
#endif

}  // namespace veldan::devices
