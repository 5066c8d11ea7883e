#pragma once
// The backup report's derived documents: destination manifests, the CSV report, summaries
// and local file names.
#include <string>

#include "core/json.hpp"
#include "engine/json_stream.hpp"

namespace veldan::engine {

// The report reduced to one backup folder's outcomes, with that folder's summary.
core::Json destination_manifest(const core::Json& report, const std::string& root);
// The pretty text of destination_manifest(report, root), written as it is made.
void write_destination_manifest(const core::Json& report, const std::string& root, const TextSink& sink);
// The CSV report, byte-order mark and CR LF line ends included.
std::string report_csv(const core::Json& report);
void write_report_csv(const core::Json& report, const TextSink& sink);
// "backup_{started_at with ':' as '-'}_{job id}", the stem of every local report file.
std::string local_report_stem(const core::Json& report);

// Counting rules shared by the summaries.
bool outcome_verified(const core::Json& outcome);
bool outcome_failed_in_check(const core::Json& outcome);

}  // namespace veldan::engine
