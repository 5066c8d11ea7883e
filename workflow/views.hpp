#pragma once
// What the page, the JSON export and the client PDF see of a job: a flat view with the status
// of each destination (with the ASC MHL history sealed there, as `history`: "Histórico ASC MHL
// selado: geração 1, XXH128"), the renamed copies and whether the card may be ejected; the report
// document that bundles it with the engine reports; and the manifest snapshots that freeze
// each engine report for a later audit without the card.
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "workflow/job_record.hpp"

namespace veldan::workflow {

// The JobView of one record, members in their order.
core::Json _present(const JobRecord& job);

// Whether the job's card may be ejected and taken out now: nothing will read it again unless a
// copy must be redone.
bool safe_to_eject(const JobRecord& job);
// Whether the card may be reused or formatted: every copy the job asked for is verified.
bool safe_to_format(const JobRecord& job);

// {job, primary, secondary}: the view and copies of both reports, with the page of rows asked
// for in every report.
core::Json report_document(const JobRecord& job, const RowPage& page = {});

// Writes each engine report of the two sections that is not yet frozen into
// `data_root`/manifests, named `{id}_{nn}_{20 hex of the canonical JSON's SHA-256}.json`, and
// returns every snapshot path in order. An existing snapshot is never rewritten.
std::vector<std::string> write_manifest_snapshots(const std::filesystem::path& data_root, const std::string& job_id,
                                                  const core::Json& master_report,
                                                  const core::Json& distribution_report);

}  // namespace veldan::workflow
