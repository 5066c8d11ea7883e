#include "reports/audit.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/sha256.hpp"
#include "core/time.hpp"
#include "reports/manifest_folder.hpp"

namespace veldan::reports {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr const char* KIND = "AUDITORIA_INDEPENDENTE";
constexpr const char* STATE_OK = "AUDITORIA OK";
constexpr const char* STATE_DIVERGENT = "AUDITORIA COM DIVERGÊNCIAS";
constexpr const char* NOT_OURS = "Relatório não reconhecido como manifesto VELDAN/KARSIV.";
constexpr const char* INCOMPLETE = "Manifesto incompleto.";
constexpr const char* UNSAFE_NAME = "Caminho inseguro no manifesto";
constexpr const char* LEAVES_FOLDER = "Arquivo sai da pasta de destino";

constexpr const char* AUDIT_OK = "OK";
constexpr const char* ERROR = "ERRO";
constexpr const char* NO_HASH = "SEM_HASH";
constexpr const char* MISSING = "AUSENTE";
constexpr const char* SIZE_CHANGED = "TAMANHO_DIVERGENTE";
constexpr const char* HASH_CHANGED = "HASH_DIVERGENTE";

constexpr const char* NO_HASH_TEXT = "Arquivo sem hash SHA-256 no manifesto original";
constexpr const char* MISSING_TEXT = "Arquivo não encontrado no destino";
constexpr const char* SIZE_TEXT = "Tamanho do arquivo foi alterado";
constexpr const char* HASH_TEXT = "SHA-256 não coincide com manifesto";

constexpr std::size_t CHUNK = 4194304;
// Far beyond the manifest of the largest card (about 1 KiB per file).
constexpr std::uint64_t MAX_MANIFEST_BYTES = 1ULL << 30;
constexpr std::size_t ID_CHARACTERS = 80;
// The page lists this many entries at most; the counts cover all of them.
constexpr std::size_t SHOWN_ENTRIES = 5000;

// A stored name the audit refuses to look for, with the entry's text.
struct Refused {
    std::string text;
};

struct Outcome {
    const char* status;
    std::string error;
};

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

// The components of a stored name below its backup folder; a name that is empty, absolute,
// written with backslashes or climbing out with ".." is refused before anything is opened.
std::vector<std::string> components_of(const std::string& name) {
    if (name.empty() || name.find('\\') != std::string::npos || name.front() == '/') throw Refused{UNSAFE_NAME};
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, end - start);
        if (part == "..") throw Refused{UNSAFE_NAME};
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// Whether `inside` is `folder` or lies below it, whole component by whole component and with
// case: on a case-sensitive system /srv/backup/x is not inside /srv/Backup.
bool within(const fs::path& folder, const fs::path& inside) {
    auto a = folder.begin();
    auto b = inside.begin();
    for (; a != folder.end(); ++a, ++b) {
        if (b == inside.end() || *a != *b) return false;
    }
    return true;
}

// Checks one stored copy. Every path is taken below the backup folder: the resolution check
// refuses a link that leads out, and the open itself cannot be led out by one swapped in later.
Outcome check(const std::string& root, const std::string& name, const std::optional<std::string>& expected,
              std::uint64_t size) {
    // A NUL ends the path early at the system call, which would then look at another file.
    if (root.find('\0') != std::string::npos || name.find('\0') != std::string::npos) return {ERROR, UNSAFE_NAME};
    fs::path relative;
    try {
        for (const auto& part : components_of(name)) relative /= part;
        const fs::path real_root = fs::canonical(root);
        const fs::path real_target = fs::weakly_canonical(fs::path(root) / relative);
        if (!within(real_root, real_target)) return {ERROR, LEAVES_FOLDER};
    } catch (const Refused& refused) {
        return {ERROR, refused.text};
    } catch (const fs::filesystem_error& error) {
        return {ERROR, error.code().message()};
    }
    if (!expected || expected->size() != 64) return {NO_HASH, NO_HASH_TEXT};
    if (relative.empty()) return {MISSING, MISSING_TEXT};
    try {
        core::fs::File file = core::fs::File::open_read_beneath(root, relative);
        const core::fs::Status status = file.status();
        if (status.kind != core::fs::Kind::regular) return {MISSING, MISSING_TEXT};
        if (status.size != size) return {SIZE_CHANGED, SIZE_TEXT};
        core::Sha256 hash;
        std::vector<char> block(CHUNK);
        while (const std::size_t got = file.read(block.data(), block.size())) hash.update(block.data(), got);
        return hash.hex_digest() == *expected ? Outcome{AUDIT_OK, ""} : Outcome{HASH_CHANGED, HASH_TEXT};
    } catch (const std::system_error& error) {
        const int code = error.code().value();
        if (code == ENOENT || code == ENOTDIR) return {MISSING, MISSING_TEXT};
        if (code == EXDEV || code == ELOOP) return {ERROR, LEAVES_FOLDER};
        return {ERROR, error.code().message()};
    }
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

std::string safe_id(const Json& manifest) {
    const std::string id = text_of(manifest, "job_id");
    std::string out;
    for (const char c : id.empty() ? std::string("desconhecido") : id) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '-';
        // A character beyond ASCII is several bytes and becomes one underscore.
        if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
        out += plain ? c : '_';
    }
    return out.substr(0, ID_CHARACTERS);
}

std::string local_stamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
    char micro_text[8];
    std::snprintf(micro_text, sizeof micro_text, "%06lld", static_cast<long long>(micros));
    return std::string(text) + "_" + micro_text;
}

std::string csv_field(const std::string& value) {
    if (value.find_first_of(";\"\r\n") == std::string::npos) return value;
    std::string quoted = "\"";
    for (const char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string csv_of(const Json& entries) {
    std::string csv = "\xEF\xBB\xBF" "arquivo;destino;resultado;erro\r\n";
    for (const auto& entry : entries) {
        csv += csv_field(entry["file"]) + ";" + csv_field(entry["destination"]) + ";" + csv_field(entry["status"]) +
               ";" + csv_field(entry["error"]) + "\r\n";
    }
    return csv;
}

void write_new(const fs::path& path, const std::string& content) {
    core::fs::File file = core::fs::File::create_exclusive(path);
    file.write_all(content.data(), content.size());
    file.sync();
    file.close();
}

}  // namespace

core::Json audit_manifest(const fs::path& manifest_path, const fs::path& output_dir, const AuditProgress& progress) {
    const Json manifest = accepted(manifest_path);
    const Plan plan = plan_of(manifest, holding_folder(manifest, manifest_path));

    Json entries = Json::array();
    std::size_t ok = 0;
    const std::size_t total = plan.inventory.size() * plan.destinations.size();
    for (const auto& [relative, size] : plan.inventory) {
        const auto hash = plan.hashes.find(relative);
        const std::optional<std::string> expected =
            hash == plan.hashes.end() ? std::nullopt : std::optional<std::string>(hash->second);
        for (const auto& root : plan.destinations) {
            const auto stored = plan.stored_names.find({relative, root});
            const std::string& name = stored == plan.stored_names.end() ? relative : stored->second;
            if (progress) progress(relative, entries.size(), total);
            const Outcome outcome = check(root, name, expected, size);
            if (std::string_view(outcome.status) == AUDIT_OK) ++ok;
            entries.push_back(Json{{"file", relative}, {"destination", root}, {"status", outcome.status},
                                   {"error", outcome.error}});
        }
    }

    Json report = Json::object();
    report["kind"] = KIND;
    const auto id = manifest.find("job_id");
    report["job_id"] = id != manifest.end() && id->is_string() ? *id : Json(nullptr);
    report["audited_at"] = core::timestamp();
    report["manifest"] = core::fs::native(manifest_path);
    report["checked"] = entries.size();
    report["ok"] = ok;
    report["failed"] = entries.size() - ok;
    report["entries"] = entries;
    report["state"] = !entries.empty() && ok == entries.size() ? STATE_OK : STATE_DIVERGENT;

    core::fs::make_directories(output_dir);
    const std::string base = "auditoria_" + safe_id(manifest) + "_" + local_stamp() + "_" + core::uuid4_hex().substr(0, 8);
    const fs::path json_path = output_dir / (base + ".json");
    const fs::path csv_path = output_dir / (base + ".csv");
    write_new(json_path, core::json_pretty(report));
    write_new(csv_path, csv_of(report["entries"]));
    report["output_json"] = core::fs::native(json_path);
    report["output_csv"] = core::fs::native(csv_path);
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
