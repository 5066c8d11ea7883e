#pragma once
// The ASC MHL history the engine keeps in every backup folder it completes. A run hashes each
// card file for the history's format in the same read as its SHA-256, checks it against the
// card's own history when the card carries one, and once every copy of a folder is verified
// adds a "transfer" generation there (the card's history carried over first). A final check
// that verifies a folder left pending adds an "in-place" generation with what it re-read. The
// report remembers each folder's generation under `history`, so none is written twice.
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "engine/engine.hpp"
#include "reports/mhl_history.hpp"
#include "reports/mhl_seal.hpp"

namespace veldan::engine {

// The report's member for the history: `format`, `author`, `location`, and `generations` by
// backup folder (`generation`, `file`, `process`, `root_content`, `root_structure`).
using reports::HISTORY_MEMBER;
// A row's and a final-checked outcome's hashes for the history, by format name.
inline constexpr std::string_view CONTENT_HASHES_MEMBER = "content_hashes";
// A row's result against the card's own history: "verified" or "failed".
inline constexpr std::string_view SOURCE_HISTORY_MEMBER = "source_history";

// The card's history, when it carries one the run continues.
struct SourceHistory {
    Path root;
    bool present = false;
    reports::RecordedFiles files;
};

// Reads the history at the source's root; a history that cannot be read is a warning, and the
// run then treats its files as plain files.
SourceHistory read_source_history(BackupEngine& engine, const Path& source, const HistoryOptions& options);
// The formats each read feeds: the history's, then those the card's history uses.
std::vector<reports::HashFormat> history_formats(const HistoryOptions& options, const SourceHistory& source);
// The formats a check of a report reads for its history: the report's history format.
std::vector<reports::HashFormat> history_formats(const core::Json& head);
// The report's `history` member at the start of a run; null without a history. `carried`
// says that the source's history goes over into the backup folders.
core::Json history_member(const HistoryOptions& options);
// The source history a check of the report carries into folders that get their first
// generation from it: the run's source, when the run found a history there.
SourceHistory checked_source_history(const core::Json& head);
// Removes the card's `ascmhl/` folder from what the run copies as files.
void drop_history_folder(ScanResult& scanned);
// Keeps the hashes a read gave for the history in a row or a final-checked outcome.
void record_content_hashes(core::Json& outcome, const ContentTexts& hashes);
// Checks a file's hashes against the card's history and records them in its row; a mismatch
// is reported as a warning.
void record_source_hashes(BackupEngine& engine, const SourceHistory& source, core::Json& row,
                          const ContentTexts& hashes);
// Adds a generation to every backup folder of the report whose copies are all verified and that
// has none of this job yet. `directories` are the folders the run made (empty ones included).
void write_histories(BackupEngine& engine, core::Json& head, const core::Rows& files, std::string_view process,
                     const SourceHistory& source, const std::vector<std::string>& directories);

}  // namespace veldan::engine
