#pragma once
// The job record: the whole durable state of one job (what was asked, where it stands, its
// live progress and the engine reports it produced), and its exact JSON form. Members are
// written in the order given here; integers stay 64-bit, since sizes and modification times
// in the reports exceed what a double holds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "workflow/stored_list.hpp"
#include "workflow/states.hpp"
#include "workflow/stored_report.hpp"

namespace veldan::workflow {

inline constexpr std::string_view MODE_MASTER = "master";
inline constexpr std::string_view MODE_DIRECT = "direct";

inline constexpr std::string_view STRATEGY_SINGLE = "unica";
inline constexpr std::string_view STRATEGY_QUEUE = "fila";
inline constexpr std::string_view STRATEGY_PARALLEL = "paralelo";

// One file of the inventory taken at preparation.
struct SnapshotEntry {
    std::string relative;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;

    bool operator==(const SnapshotEntry&) const = default;
};

// The volume that held the source at preparation. Stored as an empty object when the source
// lay on no listed volume.
struct SourceVolumeIdentity {
    std::string root;
    std::optional<std::int64_t> serial;
    std::optional<std::int64_t> disk;

    bool operator==(const SourceVolumeIdentity&) const = default;
};

inline constexpr std::string_view DEFAULT_HISTORY_FORMAT = "xxh128";

// The operator's request, normalised. Immutable by convention: a changed request is a copy.
struct JobRequest {
    std::string source;
    std::vector<std::string> selected;
    std::string folder;
    std::string mode;
    std::vector<std::string> destinations;
    std::string primary;
    std::string direct_strategy{STRATEGY_SINGLE};
    bool final_check = true;
    bool include_root_folder = false;
    std::string client;
    // "operator" in JSON; the word is taken in C++.
    std::string operator_name;
    // The ASC MHL history's hash format ("xxh128", "xxh64", "md5", "sha1") or "off"; a job
    // stored before the choice existed reads as the default.
    std::string mhl{DEFAULT_HISTORY_FORMAT};

    bool operator==(const JobRequest&) const = default;
};

// The request as the enqueue step stores it: completed with the resolved folders and what the
// preparation found on the card.
struct StoredRequest : JobRequest {
    // The three lists that grow with the card are read a piece at a time once stored.
    StoredList<std::string> files;
    StoredList<std::string> directories;
    std::uint64_t total_files = 0;
    std::uint64_t total_bytes = 0;
    bool rename_conflicts = false;
    StoredList<SnapshotEntry> source_snapshot;
    std::optional<SourceVolumeIdentity> source_volume;

    bool operator==(const StoredRequest&) const = default;
};

struct DestinationProgress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;

    bool operator==(const DestinationProgress&) const = default;
};

// Live progress. The defaults are the values at creation, except `bytes_total`, which starts
// at the request's `total_bytes`.
struct JobProgress {
    double stage_percent = 0;
    std::uint64_t bytes_done = 0;
    std::uint64_t bytes_total = 0;
    // Backup folder to its bytes, in the order the folders first appeared; entries of every
    // phase accumulate.
    std::vector<std::pair<std::string, DestinationProgress>> destinations;
    std::string current_file;
    std::uint64_t speed_bps = 0;
    // Which of the run's files `current_file` is, counted from 1, and of how many: shown while
    // the run lasts, never stored (a job loaded from the database has no file under way).
    std::uint64_t file_index = 0;
    std::uint64_t file_total = 0;

    bool operator==(const JobProgress&) const = default;
};

// What the latest audit of a job's copies found: the copies it read and those that no longer
// match their hash or are gone.
struct AuditOutcome {
    std::uint64_t checked = 0;
    std::uint64_t failed = 0;

    bool operator==(const AuditOutcome&) const = default;
};

struct JobRecord {
    std::string id;
    std::string created;
    std::string updated;
    JobState state = QUEUED;
    std::string stage;
    std::string detail;
    StoredRequest request;
    std::string folder;
    JobProgress progress;
    // A BackupReport in mode "master"; in mode "direct" the master report is a set with
    // `state` and `reports`. An empty object until there is one.
    StoredReport master_report;
    StoredReport distribution_report;

    // Kept in memory only, never stored: the state a pause interrupted, the retry of a
    // CHECK_ERROR that forces the next final check, an operator's cancel that reached the job
    // while none of its engines was running, so that the next one is cancelled as it starts,
    // and the client PDF reports written last, the local copy first.
    std::optional<JobState> previous_state;
    bool recheck = false;
    bool cancel_requested = false;
    std::vector<std::string> pdf_reports;
    // The latest audit, kept as an event of the job and read back from it when the job is
    // loaded.
    std::optional<AuditOutcome> audit;

    bool operator==(const JobRecord&) const = default;
};

// The current UTC time with whole seconds and the offset.
std::string stamp();

// A state as the database and the record's JSON spell it; std::invalid_argument for a text
// that names none.
JobState stored_state(std::string_view name);

// The twelve members in their order; "operator" in JSON.
void to_json(core::Json& json, const JobRequest& request);
void to_json(core::Json& json, const SnapshotEntry& entry);
void from_json(const core::Json& json, SnapshotEntry& entry);
void to_json(core::Json& json, const StoredRequest& request);
void from_json(const core::Json& json, StoredRequest& request);
// The request with its three long lists empty, as its column holds it beside their pieces.
core::Json request_head(const StoredRequest& request);
void to_json(core::Json& json, const JobProgress& progress);
void from_json(const core::Json& json, JobProgress& progress);
// The eleven stored members; previous_state, recheck, cancel_requested and pdf_reports never
// leave memory.
void to_json(core::Json& json, const JobRecord& record);
// Throws nlohmann::json::exception when a member is missing or of the wrong type.
void from_json(const core::Json& json, JobRecord& record);

}  // namespace veldan::workflow
