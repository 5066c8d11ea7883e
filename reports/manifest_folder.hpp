#pragma once
// Which backup folder a report read from a file speaks for. A destination manifest describes the
// folder that holds it, wherever that folder was mounted when its copies were made (a disk on
// another mount point, a folder moved, copied or handed to a client); a job's report describes
// the folders it names. The final check of a manifest and the audit both look for copies where
// this says and nowhere else, so a manifest, edited or not, never leads either of them outside
// its own folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace veldan::reports {

// The name a run gives its manifest in every backup folder; another job's manifest there makes
// it "VELDAN_REPORT_{job id}.json".
inline constexpr std::string_view MANIFEST_NAME = "VELDAN_REPORT.json";

// Said of a destination manifest that is not where it can be checked: in the backup folder it
// describes, under its own name.
inline constexpr const char* MANIFEST_AWAY =
    "Manifesto de destino fora da sua pasta de backup: indique o VELDAN_REPORT.json (ou "
    "VELDAN_REPORT_{id do job}.json) que está dentro da pasta a verificar.";

struct ManifestFolder {
    // The folder that holds the manifest, links resolved.
    std::filesystem::path folder;
    // The name the manifest records that folder's copies under; empty when it records none.
    std::string recorded;
};

// Whether `file` is named as the product names manifests: such a file is read as a manifest.
bool has_manifest_name(const std::filesystem::path& file);

// The folder `document`, read from `file`, speaks for: the folder that holds it for a
// destination manifest, nothing for a job's report (its copies lie in the folders it names).
// Refuses with core::BackupInputError a destination manifest read from anywhere but its own
// folder under its own name (a copy kept elsewhere, standard input, a link, another job's name)
// and one that records copies of more than one folder; `file` "-" stands for standard input.
std::optional<ManifestFolder> manifest_folder(const core::Json& document, const std::filesystem::path& file);

}  // namespace veldan::reports
