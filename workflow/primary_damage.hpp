#pragma once
// A distribution reads every primary copy again and compares it with the hash taken from the
// card. When that read fails at every destination because of the primary copy itself, the
// primary folder is no longer the verified copy of the card it was: this unit finds those
// files in the distribution's report, moves a copy whose bytes changed aside (as the final
// check does with a divergent copy) so that the card can be copied under its name again, and
// marks each such copy failed in the primary report, so that nothing shows the primary folder
// verified and a retry goes back to the card.
#include <filesystem>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "workflow/stored_report.hpp"

namespace veldan::workflow {

struct PrimaryFailure {
    // The file's path in the primary folder: the renamed name when it was written under one.
    std::string name;
    // Every read of it disagreed with the card's hash; otherwise it could not be read at all.
    bool mismatch = false;
    // The engine's source-failure text, for a copy that could not be read.
    std::string reason;
    // The name the copy was moved to, relative to the primary folder; empty when it stayed.
    std::string isolated_as;
};

// The files of `distribution` that failed at every one of its backup folders on the primary
// copy, in report order. A destination's own failure (a conflict, a write or read-back error)
// is never one: those leave the primary copy as verified as it was.
std::vector<PrimaryFailure> primary_failures(const StoredReport& distribution);

// Moves each mismatched copy in `primary_root` aside and returns `primary` with every failed
// copy, recorded under `key`, set to "ERRO", its summary and state counted again. The new
// report is written where its run wrote it (local reports and the primary folder's manifest)
// by `writer`, whose warnings say what could not be written.
StoredReport fail_primary_copies(const StoredReport& primary, const std::string& key,
                                 const std::filesystem::path& primary_root, std::vector<PrimaryFailure>& failures,
                                 engine::BackupEngine& writer);

// The operator's event for one failed primary copy.
std::string primary_failure_event(const PrimaryFailure& failure);

// The failed files as the job's detail names them: the first one, and how many more.
std::string primary_failures_named(const std::vector<PrimaryFailure>& failures);

}  // namespace veldan::workflow
