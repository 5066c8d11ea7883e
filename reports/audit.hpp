#pragma once
// The independent audit: long after a backup, and without the card, does every copy a manifest
// records still exist in its backup folder with the recorded SHA-256? It only reads the backup
// folders and writes nothing but its own two result files.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace veldan::reports {

// A manifest that cannot be read or is not one of ours; nothing was written.
class AuditError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Audits the manifest at `manifest` (a destination manifest or an engine report), writes
// "auditoria_….json" and "….csv" into `output_dir` and returns the report with the paths of
// both under `output_json` and `output_csv`. A destination manifest is audited in the folder
// that holds it, whatever folder it names; a job's report in the folders it names (see
// manifest_folder.hpp). Problems with single files become entries; the audit fails with
// AuditError for a manifest it cannot read or accept (nothing written), a destination manifest
// away from its folder included, and with the system's error when the results cannot be written.
// Told before each copy is checked: its relative path, how many were checked before it, and how
// many there are in all. Every copy is read in full, so an audit of a large backup takes minutes.
using AuditProgress = std::function<void(const std::string& file, std::size_t done, std::size_t total)>;

core::Json audit_manifest(const std::filesystem::path& manifest, const std::filesystem::path& output_dir,
                          const AuditProgress& progress = {});

// What the page shows of the audits of one job's manifests: the counts over all their entries,
// the first entries, and the result files of each audit.
core::Json audit_summary(const std::vector<core::Json>& reports);

}  // namespace veldan::reports
