#include "reports/audit.hpp"

#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "core/time.hpp"
#include "reports/audit_files.hpp"
#include "reports/manifest_folder.hpp"

namespace veldan::reports {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace audit_files;

constexpr const char* NOT_OURS = "Relatório não reconhecido como manifesto VELDAN/KARSIV.";
constexpr const char* INCOMPLETE = "Manifesto incompleto.";
constexpr const char* NO_HASH_TEXT = "Arquivo sem hash SHA-256 no manifesto original";
constexpr const char* HASH_TEXT = "SHA-256 não coincide com manifesto";

// Far beyond the manifest of the largest card (about 1 KiB per file).
constexpr std::uint64_t MAX_MANIFEST_BYTES = 1ULL << 30;
// The page lists this many entries at most; the counts cover all of them.
constexpr std::size_t SHOWN_ENTRIES = 5000;

std::string text_of(const Json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool non_empty_list(const Json& manifest, const char* key) {
    const auto found = manifest.find(key);
    return found != manifest.end() && found->is_array() && !found->empty();
}

Json accepted(const fs::path& path) {
    Json manifest;
    std::string text;
    try {
        // A device or a FIFO given by mistake would be read forever.
        const core::fs::Status status = core::fs::existing_status(path);
        if (status.kind != core::fs::Kind::regular || status.size > MAX_MANIFEST_BYTES) throw AuditError(NOT_OURS);
        text = core::fs::read_text(path);
    } catch (const std::system_error& error) {
        throw AuditError("Não foi possível ler o manifesto " + core::fs::native(path) + ": " +
                         core::io_reason(error.code()) + ".");
    }
    try {
        manifest = core::json_parse(text);
    } catch (const nlohmann::json::exception& error) {
        throw AuditError("Manifesto ilegível: " + core::json_reason(error) + ".");
    }
    if (!manifest.is_object()) throw AuditError(NOT_OURS);
    const std::string app = text_of(manifest, "app");
    const auto version = manifest.find("format_version");
    const bool version_one = version != manifest.end() && version->is_number_integer() && *version == 1;
    if ((app != "VELDAN Zud Iriza" && app != "KARSIV") || !version_one) throw AuditError(NOT_OURS);
    if (!manifest.contains("destinations") || !manifest["destinations"].is_array() || !manifest.contains("files") ||
        !manifest["files"].is_array()) {
        throw AuditError(INCOMPLETE);
    }
    return manifest;
}

// manifest_folder, its refusals told as a manifest the audit does not accept.
std::optional<ManifestFolder> holding_folder(const Json& manifest, const fs::path& path) {
    try {
        return manifest_folder(manifest, path);
    } catch (const core::BackupInputError& error) {
        throw AuditError(error.what());
    } catch (const std::system_error& error) {
        throw AuditError(error.what());
    }
}

// Checks one stored copy. Every path is taken below the backup folder: the resolution check
// refuses a link that leads out, and the open itself cannot be led out by one swapped in later.
Outcome check(const std::string& root, const std::string& name, const std::optional<std::string>& expected,
              std::uint64_t size) {
    auto relative = relative_below(root, name);
    if (const auto* refused = std::get_if<Outcome>(&relative)) return *refused;
    if (!expected || expected->size() != 64) return {NO_HASH, NO_HASH_TEXT};
    auto opened = open_copy(root, std::get<fs::path>(relative), size);
    if (const auto* refused = std::get_if<Outcome>(&opened)) return *refused;
    core::Sha256 hash;
    if (auto failed = read_through(std::get<core::fs::File>(opened),
                                   [&hash](const char* data, std::size_t length) { hash.update(data, length); })) {
        return *failed;
    }
    return hash.hex_digest() == *expected ? Outcome{AUDIT_OK, ""} : Outcome{HASH_CHANGED, HASH_TEXT};
}

struct Plan {
    std::vector<std::string> destinations;
    std::vector<std::pair<std::string, std::uint64_t>> inventory;
    std::map<std::string, std::string> hashes;
    std::map<std::pair<std::string, std::string>, std::string> stored_names;
};

std::uint64_t size_of(const Json& item) {
    const auto found = item.find("size");
    return found != item.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
}

// A destination manifest is audited in the folder that holds it, and nowhere else; a job's
// report in the folders it names.
Plan plan_of(const Json& manifest, const std::optional<ManifestFolder>& place) {
    Plan plan;
    if (place) {
        plan.destinations.push_back(core::fs::native(place->folder));
    } else {
        const Json& destinations = non_empty_list(manifest, "prepared_destinations") ? manifest["prepared_destinations"]
                                                                                     : manifest["destinations"];
        for (const auto& root : destinations) {
            if (root.is_string()) plan.destinations.push_back(root.get<std::string>());
        }
    }
    const Json& files = manifest["files"];
    const Json& inventory = non_empty_list(manifest, "inventory") ? manifest["inventory"] : files;
    for (const auto& item : inventory) {
        if (item.is_object()) plan.inventory.emplace_back(text_of(item, "relative"), size_of(item));
    }
    for (const auto& file : files) {
        if (!file.is_object()) continue;
        const std::string relative = text_of(file, "relative");
        const auto hash = file.find("sha256");
        if (hash != file.end() && hash->is_string()) {
            plan.hashes[relative] = hash->get<std::string>();
        } else {
            plan.hashes.erase(relative);
        }
        const auto outcomes = file.find("destinations");
        if (outcomes == file.end() || !outcomes->is_object()) continue;
        for (const auto& [root, outcome] : outcomes->items()) {
            const std::string target = outcome.is_object() ? text_of(outcome, "target") : std::string();
            // A manifest records its copies under its folder's name of the time they were made.
            const std::string folder = place && root == place->recorded ? plan.destinations.front() : root;
            if (!target.empty()) plan.stored_names[{relative, folder}] = target;
        }
    }
    return plan;
}

}  // namespace

core::Json audit_manifest(const fs::path& manifest_path, const fs::path& output_dir, const AuditProgress& progress) {
    const Json manifest = accepted(manifest_path);
    const Plan plan = plan_of(manifest, holding_folder(manifest, manifest_path));

    AuditEntries entries;
    const std::size_t total = plan.inventory.size() * plan.destinations.size();
    for (const auto& [relative, size] : plan.inventory) {
        const auto hash = plan.hashes.find(relative);
        const std::optional<std::string> expected =
            hash == plan.hashes.end() ? std::nullopt : std::optional<std::string>(hash->second);
        for (const auto& root : plan.destinations) {
            const auto stored = plan.stored_names.find({relative, root});
            const std::string& name = stored == plan.stored_names.end() ? relative : stored->second;
            if (progress) progress(relative, entries.size(), total);
            entries.add(relative, root, check(root, name, expected, size));
        }
    }

    const auto id = manifest.find("job_id");
    Json report = entries.report(id != manifest.end() && id->is_string() ? *id : Json(nullptr), core::timestamp(),
                                 core::fs::native(manifest_path));

    save_results(report, output_dir, text_of(manifest, "job_id"));
    return report;
}

core::Json audit_summary(const std::vector<core::Json>& reports) {
    Json counts = Json::object();
    Json shown = Json::array();
    Json files = Json::array();
    std::size_t checked = 0;
    std::size_t ok = 0;
    for (const auto& report : reports) {
        for (const auto& entry : report["entries"]) {
            const std::string status = entry["status"];
            counts[status] = counts.value(status, 0) + 1;
            if (status == AUDIT_OK) ++ok;
            if (shown.size() < SHOWN_ENTRIES) shown.push_back(entry);
            ++checked;
        }
        files.push_back(report["output_json"]);
        files.push_back(report["output_csv"]);
    }
    return Json{{"checked", checked}, {"ok_count", ok},       {"failed", checked - ok},
                {"counts", counts},   {"entries", shown}, {"reports", files}};
}

}  // namespace veldan::reports
