#pragma once
// Where a name leads on disk, and replacing a named file without following what sits there.
// Kept beside core/fs: the same rule holds (failures are std::system_error with the system's
// text), for the places where the name given is not to be trusted.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/fs.hpp"

namespace veldan::core::fs {

// A file or folder on disk. Two paths name the same one exactly when their identities are
// equal, whatever their spelling, the links on the way or the mount they pass through.
struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    auto operator<=>(const Identity&) const = default;
};

// The identity of what `path` names, following links; nothing when there is nothing there.
std::optional<Identity> identity(const Path& path);

enum class Replaced { written, link, not_regular };
// Puts `content` under `target` without writing through anything already there: the bytes go to
// a new file with a name of its own, created exclusively in the target's folder and synced, which
// is then renamed over the target. Only a regular file is replaced; a link (even a dangling one),
// a folder, a FIFO or a device at the target is left as it was and answered with `link` or
// `not_regular`. The folder must exist; it is never created.
Replaced replace_regular_file(const Path& target, std::string_view content);

}  // namespace veldan::core::fs
