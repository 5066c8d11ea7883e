#pragma once
// The backup report's derived documents: destination manifests, the CSV report, summaries
// and local file names.
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "engine/json_stream.hpp"

namespace veldan::engine {

// The report reduced to one backup folder's outcomes, with that folder's summary.
core::Json destination_manifest(const core::Json& report, const std::string& root);
// The pretty text of destination_manifest(report, root), written as it is made.
void write_destination_manifest(const core::Json& report, const std::string& root, const TextSink& sink);
// The same for a report whose long lists are `rows`.
void write_destination_manifest(const core::Json& report, const ReportRows& rows, const std::string& root,
                                const TextSink& sink);
// The same with the folder's summary counted already.
void write_destination_manifest(const core::Json& report, const ReportRows& rows, const std::string& root,
                                const core::Json& summary, const TextSink& sink);

// The summary of backup folder `root` in its manifest.
core::Json manifest_summary(const core::Json& report, const std::string& root);
core::Json manifest_summary(const core::Json& report, const core::Rows& files, const std::string& root);
// The summaries of several folders, in the order of `roots`, from one pass over the rows.
std::vector<core::Json> manifest_summaries(const core::Json& report, const core::Rows& files,
                                           const std::vector<std::string>& roots);
// Writes the manifest of backup folder `root` to `path` in that folder, through a synced
// temporary sibling. The folder must exist already and must not be a link: a manifest goes
// only where the run prepared a folder.
void write_manifest_file(const std::filesystem::path& path, const core::Json& report, const std::string& root);
void write_manifest_file(const std::filesystem::path& path, const core::Json& report, const ReportRows& rows,
                         const std::string& root);
// The warning given when the manifest of backup folder `root` could not be written.
std::string manifest_not_saved(const std::string& root, const std::exception& error);

// Writes `content` as pretty JSON to `path`, its folder made when missing, through a synced
// temporary sibling named by `job_id`, renamed into place, the folder synced after.
void write_json_atomic(const std::filesystem::path& path, const core::Json& content, const std::string& job_id);
// Names in `report` the backup folders `roots` whose manifest could not be written, or none.
void mark_unsaved_manifests(core::Json& report, const std::vector<std::string>& roots);
// The CSV report, byte-order mark and CR LF line ends included.
std::string report_csv(const core::Json& report);
void write_report_csv(const core::Rows& files, const TextSink& sink);
// "backup_{started_at with ':' as '-'}_{job id}", the stem of every local report file.
std::string local_report_stem(const core::Json& report);
// Refuses, with BackupInputError, a report whose job id or start time could not name its files
// (local reports, manifest, quarantined copies) without leaving their folders.
void check_report_names(const core::Json& report);

}  // namespace veldan::engine
