#pragma once
// From the operator's choices to a checked request and its preview: how many files and bytes,
// which target folders exist already, which files would collide, whether the space suffices
// and whether source and destinations share a physical disk. Nothing is created here.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "devices/volume.hpp"
#include "workflow/job_record.hpp"

namespace veldan::workflow {

inline constexpr std::size_t MAX_LISTED_COLLISIONS = 500;

struct ConflictEntry {
    std::string file;
    std::string target;
    std::string destination;
    std::string kind;  // "identical" or "different"
    std::optional<std::uint64_t> existing_size;
    std::uint64_t new_size = 0;
    std::optional<std::int64_t> existing_mtime_ns;
    std::int64_t new_mtime_ns = 0;
};

void to_json(core::Json& json, const ConflictEntry& entry);

struct PreflightResult {
    JobRequest request;
    std::string source;
    std::vector<std::string> parents;
    std::uint64_t total_files = 0;
    std::uint64_t total_bytes = 0;
    std::vector<std::string> existing_folders;
    std::vector<ConflictEntry> collisions;
    // Copies that would land on a name already taken, one per destination and file; and the
    // files of the source among them, each counted once.
    std::uint64_t collision_count = 0;
    std::uint64_t collision_files = 0;
    std::uint64_t collision_identical = 0;
    std::uint64_t collision_different = 0;
    std::string suggested_folder;
    std::vector<std::string> targets;
    std::vector<std::string> warnings;
    // Read from the scan that found them, for as long as the preview lives.
    StoredList<std::string> files;
    std::vector<std::string> directories;
    StoredList<SnapshotEntry> source_snapshot;
    std::optional<SourceVolumeIdentity> source_volume;
};

// The page's preview object, members in their order; `source_volume` an empty object when none.
void to_json(core::Json& json, const PreflightResult& result);

// (parent, last component) of a chosen folder; nothing for an empty text or a drive root.
std::optional<std::pair<std::string, std::string>> split_source_folder(std::string_view source);

// Throws core::BackupInputError with the operator's message. Only the page's object gets the
// defaults and the tidying of the client and operator names; both forms are checked, get the
// folder name trimmed, the history format checked and spelt in lower case, and have a whole
// chosen folder split off (include_root_folder).
JobRequest normalize(const core::Json& spec);
JobRequest normalize(const JobRequest& request);

// Reads the source and the destinations but creates nothing. Refusals are BackupInputError; a
// source or destination that cannot be reached fails with the system's error, told as
// engine::resolve_source and resolve_destination tell it.
PreflightResult prepare(const core::Json& raw);
PreflightResult prepare(const JobRequest& raw);

std::vector<std::filesystem::path> _target_roots(const std::vector<std::filesystem::path>& parents,
                                                 const std::string& folder);
// Empty (nothing) when the source lies on no connected volume.
std::optional<SourceVolumeIdentity> _source_volume_identity(const std::string& source);
// The same over a list of volumes already taken.
std::optional<SourceVolumeIdentity> _source_volume_identity(const std::string& source,
                                                            const std::vector<devices::Volume>& volumes);
std::string _next_folder(const std::string& name, const std::vector<std::filesystem::path>& parents);

}  // namespace veldan::workflow
