#pragma once
// The handful of Windows drive queries that volume discovery and disk identity rest on,
// behind an interface of our own so that the logic on top runs anywhere against a fake.
// Every query answers "unknown" by an empty optional instead of failing: a card reader
// that refuses a request is an ordinary outcome, not an error. Page calls, job preparation
// and ejections query drives from their own threads at once, so an implementation must
// answer several threads at the same time.
#include <cstdint>
#include <optional>
#include <string>

namespace veldan::devices {

// Windows' own drive-type numbers.
enum class DriveType : std::uint32_t {
    unknown = 0,
    no_root_directory = 1,
    removable = 2,
    fixed = 3,
    remote = 4,
    cdrom = 5,
    ram_disk = 6,
};

struct VolumeInformation {
    std::string label;  // as Windows gives it, possibly empty
    std::uint32_t serial = 0;
};

struct VolumeSpace {
    std::uint64_t total = 0;
    // Everything free on the volume, not what a per-user quota would leave.
    std::uint64_t free = 0;
};

class DrivePlatform {
public:
    virtual ~DrivePlatform() = default;

    // Bit 0 is drive A:, bit 25 drive Z:.
    virtual std::uint32_t logical_drives() = 0;
    // `root` is a drive root such as "E:\".
    virtual DriveType drive_type(const std::string& root) = 0;
    virtual std::optional<VolumeInformation> volume_information(const std::string& root) = 0;
    virtual std::optional<VolumeSpace> volume_space(const std::string& root) = 0;
    // The number of the physical disk behind a device path such as "\\.\E:", asked through
    // a query-only handle that is closed again before returning.
    virtual std::optional<std::uint32_t> device_number(const std::string& device_path) = 0;
    // `path` made absolute against the process's current directory; the path as given when
    // Windows cannot do that.
    virtual std::string full_path(const std::string& path) = 0;
};

// The drive letters of this machine, or null where there is no Windows to ask; on Linux the
// kernel's tables answer instead (linux_drives.hpp).
DrivePlatform* host_drive_platform();

#ifdef _WIN32
DrivePlatform& win32_drive_platform();
#endif

}  // namespace veldan::devices
