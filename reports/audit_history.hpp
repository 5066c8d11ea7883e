#pragma once
// The audit of a folder that carries an ASC MHL history, written by this program or any other:
// every generation file is checked against the chain's C4, every file the trusted generations
// list is read again and compared with its latest recorded hash (XXH64, XXH3, XXH128, MD5, SHA-1
// or C4), and files no generation lists and no ignore pattern leaves out are reported as new.
// Nothing outside the folder is opened. Sealing adds an "in-place" generation of what was read.
#include <filesystem>
#include <optional>

#include "core/json.hpp"
#include "reports/audit.hpp"
#include "reports/mhl_xml.hpp"

namespace veldan::reports {

// Whether `folder` is a folder holding a history (its `ascmhl/` chain file).
bool is_history_folder(const std::filesystem::path& folder);

// Audits the history of `folder` and writes the same two result files as audit_manifest, with
// the same entries and states. With `seal`, a generation begun by new_generation (its creator
// and process set), the audit adds it to the history with every file it read: its hash in the
// format of the latest generation, "verified", "failed" or "original". The report then names it
// under `sealed` (`generation`, `file`, `format`), or tells under `seal_error` why the generation
// could not be written. Throws AuditError for a folder without a readable chain.
core::Json audit_history(const std::filesystem::path& folder, const std::filesystem::path& output_dir,
                         const AuditProgress& progress = {}, std::optional<GenerationHeader> seal = std::nullopt);

}  // namespace veldan::reports
