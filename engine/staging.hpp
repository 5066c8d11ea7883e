#pragma once
// A copy in two halves. Staging reads the source once into the partial files of one or more
// backup folders, syncs them, reads them back and copies the source's times onto them; it
// publishes nothing and may run off the engine's thread, before the run reaches the file.
// Settling compares what staging found with the expected SHA-256 and publishes.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "engine/engine.hpp"

namespace veldan::engine {

struct PartialFile {
    Path root;
    Path target;  // the final target
    Path part;
    bool read_now = true;
    core::fs::File handle;
    std::exception_ptr write_failure;  // writing, syncing or closing it failed
    std::optional<std::uint64_t> size;  // its size once closed
    std::string readback;  // the SHA-256 read back from the device
    std::exception_ptr readback_failure;
    std::string metadata_warning;
};

struct StagedCopy {
    std::vector<PartialFile> partials;
    std::string digest;  // of the bytes read from the source
    core::fs::Status source;  // the source's status once it was read
    bool source_unchanged = false;
};

// Copies the source's times and permission bits onto `copy`; returns the warning to show
// when that failed (naming `target`), or nothing.
std::string copy_metadata(const Path& source, const Path& copy, const Path& target);
// The same from the source's status read before.
std::string copy_metadata(const core::fs::Status& source, const Path& copy, const Path& target);

// Takes the size of a written partial file and closes it; a failure becomes its write failure.
void close_partial(PartialFile& partial) noexcept;

// The message of a captured failure.
std::string failure_text(const std::exception_ptr& failure);

// Closes and deletes every partial file still there; never fails.
void remove_partials(StagedCopy& staged) noexcept;

}  // namespace veldan::engine
