/*
 * Decides whether a JSON document speaks for the folder it lies in. manifest_folder goes by the
 * file's name first, then by the job id inside the document, then by whether the path is a link;
 * only after that does it resolve the parent folder and scan the rows for the key their copies are
 * recorded under.
 */
#include "reports/manifest_folder.hpp"

#include "core/errors.hpp"
#include "core/fs.hpp"

namespace veldan::reports {
namespace {

using core::BackupInputError;
using core::Json;

// Only a manifest carries the count of the copies a run never reached in its folder.
bool looks_like_manifest(const Json& document) {
    const auto summary = document.find("summary");
    return summary != document.end() && summary->is_object() && summary->contains("unprocessed_copies");
}

// The one backup folder a destination manifest records its copies under.
std::string recorded_folder(const Json& manifest) {
    std::string found;
    const auto files = manifest.find("files");
    if (files == manifest.end() || !files->is_array()) return found;
    for (const auto& row : *files) {
        const auto outcomes = row.is_object() ? row.find("destinations") : row.end();
        if (!row.is_object() || outcomes == row.end() || !outcomes->is_object()) continue;
        for (const auto& [key, outcome] : outcomes->items()) {
            // The first key sets the folder and later ones must equal it: "/a", "/a", "/b" throws
            // at the third.
            if (found.empty()) found = key;
            if (key != found) throw BackupInputError("Manifesto inválido: registra cópias de mais de uma pasta de backup.");
        }
    }
    return found;
}

}  // namespace

bool has_manifest_name(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    return name == MANIFEST_NAME || (name.starts_with("VELDAN_REPORT_") && name.ends_with(".json"));
}

std::optional<ManifestFolder> manifest_folder(const Json& document, const std::filesystem::path& file) {
    if (file == "-" || !has_manifest_name(file)) {
        // Renaming a manifest to "other.json" does not make it a job's report, since its content
        // still gives it away.
        if (looks_like_manifest(document)) throw BackupInputError(MANIFEST_AWAY);
        return std::nullopt;
    }
    const auto id = document.find("job_id");
    const std::string job_id = id != document.end() && id->is_string() ? id->get<std::string>() : std::string();
    const std::string name = file.filename().string();
    // With job_id "7", VELDAN_REPORT_8.json passes has_manifest_name but is refused here. A
    // missing or non-text id is compared as empty text.
    if (name != MANIFEST_NAME && name != "VELDAN_REPORT_" + job_id + ".json") throw BackupInputError(MANIFEST_AWAY);
    // A link would make any folder the one that holds the manifest.
    if (core::fs::is_link(file)) throw BackupInputError(MANIFEST_AWAY);
    const std::filesystem::path parent = file.parent_path();
    ManifestFolder place;
    // A bare file name has an empty parent, which stands for the current directory.
    place.folder = core::fs::resolve_existing(parent.empty() ? "." : parent.string());
    place.recorded = recorded_folder(document);
    return place;
}

}  // namespace veldan::reports
