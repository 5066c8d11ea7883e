#include "workflow/prepare.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <system_error>
#include <type_traits>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "devices/disk_identity.hpp"
#include "devices/drives.hpp"
#include "engine/chosen_folders.hpp"
#include "engine/config.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/scan.hpp"
#include "engine/source_footprint.hpp"
#include "engine/space.hpp"
#include "reports/mhl_hash.hpp"
#include "reports/pdf_report.hpp"

namespace veldan::workflow {

using core::BackupInputError;
using core::Json;
using core::fs::Kind;
using Path = std::filesystem::path;

namespace {

constexpr std::size_t MAX_NAME_CHARACTERS = 120;
constexpr std::size_t MAX_SEQUENTIAL_NAME = 150;
constexpr int LAST_SEQUENCE_INDEX = 9999;
constexpr std::uint64_t MIN_SPACE_MARGIN = 1048576;
constexpr std::uint64_t MAX_SPACE_MARGIN = 16777216;

// A blank source or destination would resolve to the working folder of the process, which is
// never what the operator chose.
constexpr std::string_view NO_SOURCE = "Selecione a origem.";
constexpr std::string_view BLANK_DESTINATION = "Selecione a pasta de cada destino.";
// The page builds the request; another shape means a caller out of step with it.
constexpr std::string_view BAD_REQUEST = "Pedido de backup inválido.";

[[noreturn]] void refuse(std::string_view message) { throw BackupInputError(std::string(message)); }

// A folder the preview looks at, read without letting the system's bare text reach the operator:
// a failure says which folder could not be examined.
core::fs::Status examined(const Path& path, bool follow) {
    try {
        return follow ? core::fs::existing_status(path) : core::fs::status(path, false);
    } catch (const std::system_error& error) {
        core::throw_io_failure(error.code(), "Não foi possível examinar " + core::fs::native(path));
    }
}

[[noreturn]] void bad_member(std::string_view name) {
    throw BackupInputError(std::string(BAD_REQUEST) + " Campo: " + std::string(name) + ".");
}

// Nothing for an absent or null member.
const Json* member(const Json& spec, std::string_view name) {
    const auto found = spec.find(name);
    if (found == spec.end() || found->is_null()) return nullptr;
    return &*found;
}

std::string text_member(const Json& spec, std::string_view name) {
    const Json* value = member(spec, name);
    if (!value) return {};
    if (!value->is_string()) bad_member(name);
    return value->get<std::string>();
}

std::vector<std::string> list_member(const Json& spec, std::string_view name) {
    const Json* value = member(spec, name);
    if (!value) return {};
    if (!value->is_array()) bad_member(name);
    std::vector<std::string> out;
    for (const auto& item : *value) {
        if (!item.is_string()) bad_member(name);
        out.push_back(item.get<std::string>());
    }
    return out;
}

// The page may send any JSON value for a switch: false, null, zero and empty texts, lists and
// objects switch it off.
bool truth(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::binary: return !value.get_binary().empty();
        case Json::value_t::discarded: return false;
        default: return !value.empty();
    }
}

bool switch_member(const Json& spec, std::string_view name, bool absent) {
    const auto found = spec.find(name);
    return found == spec.end() ? absent : truth(*found);
}

// White space as core::trim knows it (Unicode White_Space), so both agree on every character.
bool is_white_space(char32_t c) { return core::trim(core::from_code_points(std::u32string(1, c))).empty(); }

// Runs of white space become one blank, the ends are trimmed, and the text is cut to its first
// 120 characters.
std::string person_name(std::string_view text) {
    std::u32string out;
    bool gap = false;
    for (char32_t c : core::to_code_points(text)) {
        if (is_white_space(c)) {
            gap = !out.empty();
            continue;
        }
        if (gap) out.push_back(U' ');
        gap = false;
        out.push_back(c);
    }
    if (out.size() > MAX_NAME_CHARACTERS) out.resize(MAX_NAME_CHARACTERS);
    return core::from_code_points(out);
}

Path expand_home(const std::string& text) {
    if (text == "~") return core::fs::home_directory();
    if (text.starts_with("~/")) return core::fs::home_directory() / text.substr(2);
    return Path(text);
}

Json volume_json(const std::optional<SourceVolumeIdentity>& volume) {
    if (!volume) return Json::object();
    const auto number = [](const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); };
    return Json{{"root", volume->root}, {"serial", number(volume->serial)}, {"disk", number(volume->disk)}};
}

// Containment as given or as the disk spells the names: a case-insensitive card answers to
// other spellings of its folders. Folded names are compared first, which spares the folder
// listings in the usual case: paths whose folded forms are not within each other cannot be
// within each other on disk either.
bool within(const Path& child, const Path& parent) {
    using engine::BackupEngine;
    if (engine::is_within(child, parent)) return true;
    if (!engine::is_within(core::casefold(child.string()), core::casefold(parent.string()))) return false;
    return engine::is_within(engine::spelled_on_disk(child), engine::spelled_on_disk(parent));
}

std::vector<Path> resolved_parents(const JobRequest& request) {
    std::vector<std::string> given;
    if (request.mode == MODE_MASTER) given.push_back(request.primary);
    given.insert(given.end(), request.destinations.begin(), request.destinations.end());
    std::vector<Path> parents;
    for (const auto& text : given) {
        if (core::trim(text).empty()) refuse(BLANK_DESTINATION);
        parents.push_back(engine::resolve_destination(text));
    }
    return parents;
}

void check_placement(const std::vector<Path>& parents, const std::vector<Path>& roots, const std::vector<Path>& scopes,
                     const engine::SourceFootprint& footprint) {
    for (std::size_t i = 0; i < parents.size(); ++i) {
        if (examined(parents[i], true).kind != Kind::directory) {
            refuse("Destino inválido: " + core::fs::native(parents[i]));
        }
        engine::check_writable(parents[i]);
        const bool by_name = std::any_of(scopes.begin(), scopes.end(), [&](const Path& scope) {
            return within(roots[i], scope) || within(scope, roots[i]);
        });
        // The disk's own identity of the folders: the card reached through another mount, or a
        // folder the selection matches in another letter case, is read all the same.
        if (by_name || footprint.holds(roots[i]) || footprint.lies_inside(roots[i])) {
            refuse("Destino não pode conter a origem ou estar dentro dela.");
        }
    }
    for (std::size_t i = 0; i < parents.size(); ++i) {
        for (std::size_t j = i + 1; j < parents.size(); ++j) {
            if (engine::is_within(parents[i], parents[j]) ||
                engine::is_within(parents[j], parents[i])) {
                refuse("Destinos aninhados entre si não são permitidos.");
            }
        }
    }
}

// Files and folders are compared together: a file and a folder whose names differ only in
// letter case cannot both exist on a Windows destination either. Each name is kept as the key
// of its case-folded form, so that a card of a million files is checked in a few megabytes.
void check_case_conflicts(const engine::ScanResult& scan) {
    std::vector<reports::TextKey> keys;
    keys.reserve(scan.files.size() + scan.directories.size());
    for (const auto& file : scan.files) keys.push_back(reports::text_key(core::casefold(file.relative)));
    for (const auto& directory : scan.directories) keys.push_back(reports::text_key(core::casefold(directory)));
    const auto before = [](const reports::TextKey& a, const reports::TextKey& b) {
        return a.high != b.high ? a.high < b.high : a.low < b.low;
    };
    std::sort(keys.begin(), keys.end(), before);
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
        refuse("Origem contém nomes que conflitam em Windows (maiúsculas/minúsculas).");
    }
}

// One of the request's lists read from the scan that found it, a piece at a time.
template <typename T>
class ScanList : public ListSource<T> {
public:
    explicit ScanList(std::shared_ptr<const engine::ScanResult> scan) : scan_(std::move(scan)) {}

    std::size_t size() const override { return scan_->files.size(); }

    std::pair<std::shared_ptr<const std::vector<T>>, std::size_t> piece_at(std::size_t index) const override {
        const std::size_t first = index - index % PIECE_ROWS;
        const std::size_t end = std::min<std::size_t>(first + PIECE_ROWS, size());
        auto items = std::make_shared<std::vector<T>>();
        items->reserve(end - first);
        engine::SourceFiles::Iterator file(&scan_->files, first);
        for (std::size_t n = first; n < end; ++n, ++file) items->push_back(item_of(*file));
        return {std::move(items), first};
    }

private:
    static T item_of(const engine::SourceFile& file) {
        if constexpr (std::is_same_v<T, SnapshotEntry>) {
            return SnapshotEntry{file.relative, file.size, file.modified_ns};
        } else {
            return file.relative;
        }
    }

    std::shared_ptr<const engine::ScanResult> scan_;
};

// Counts every file of the scan that already has something at its target under `root`.
void survey_collisions(const Path& parent, const Path& root, const engine::ScanResult& scan, PreflightResult& out,
                       std::set<std::string>& collided) {
    for (const auto& file : scan.files) {
        const Path target = root / file.relative;
        bool link = false;
        std::optional<core::fs::Status> existing;
        try {
            const core::fs::Status own = core::fs::status(target, false);
            if (own.kind == Kind::missing) continue;
            link = own.kind == Kind::symlink;
            // A dangling link is present but has no status to show.
            const core::fs::Status followed = core::fs::status(target, true);
            if (followed.kind != Kind::missing) existing = followed;
        } catch (const std::system_error&) {
            // Something is in the way that cannot be examined: a different file of unknown size.
        }
        const bool identical = existing && existing->kind == Kind::regular && !link && existing->size == file.size;
        ++out.collision_count;
        ++(identical ? out.collision_identical : out.collision_different);
        collided.insert(file.relative);
        if (out.collisions.size() >= MAX_LISTED_COLLISIONS) continue;
        ConflictEntry entry;
        entry.file = file.relative;
        entry.target = core::fs::native(target);
        entry.destination = core::fs::native(parent);
        entry.kind = identical ? "identical" : "different";
        if (existing) {
            entry.existing_size = existing->size;
            entry.existing_mtime_ns = existing->modified_ns;
        }
        entry.new_size = file.size;
        entry.new_mtime_ns = file.modified_ns;
        out.collisions.push_back(std::move(entry));
    }
}

// 1 MiB below 100 MiB, 1 % from there, 16 MiB from 1600 MiB up.
std::uint64_t space_margin(std::uint64_t total) {
    return std::max(MIN_SPACE_MARGIN, std::min(MAX_SPACE_MARGIN, total / 100));
}

void check_space(const Path& parent, std::uint64_t total) {
    std::uint64_t free = 0;
    try {
        free = core::fs::free_bytes(parent);
    } catch (const std::system_error& error) {
        core::throw_io_failure(error.code(), "Não foi possível consultar o espaço livre em " + core::fs::native(parent));
    }
    const std::uint64_t needed = total + space_margin(total);
    if (free < needed) {
        refuse("Espaço insuficiente em " + core::fs::native(parent) + ": faltam " +
               reports::human(static_cast<double>(needed - free)) + " (livres " + reports::human(static_cast<double>(free)) +
               ", necessários " + reports::human(static_cast<double>(needed)) + ").");
    }
}

std::vector<std::string> native_all(const std::vector<Path>& paths) {
    std::vector<std::string> out;
    for (const auto& path : paths) out.push_back(core::fs::native(path));
    return out;
}

}  // namespace

void to_json(Json& json, const ConflictEntry& entry) {
    json = Json::object();
    json["file"] = entry.file;
    json["target"] = entry.target;
    json["destination"] = entry.destination;
    json["kind"] = entry.kind;
    json["existing_size"] = entry.existing_size ? Json(*entry.existing_size) : Json(nullptr);
    json["new_size"] = entry.new_size;
    json["existing_mtime_ns"] = entry.existing_mtime_ns ? Json(*entry.existing_mtime_ns) : Json(nullptr);
    json["new_mtime_ns"] = entry.new_mtime_ns;
}

void to_json(Json& json, const PreflightResult& result) {
    json = Json::object();
    json["request"] = result.request;
    json["source"] = result.source;
    json["parents"] = result.parents;
    json["total_files"] = result.total_files;
    json["total_bytes"] = result.total_bytes;
    json["existing_folders"] = result.existing_folders;
    json["collisions"] = result.collisions;
    json["collision_count"] = result.collision_count;
    json["collision_files"] = result.collision_files;
    json["collision_identical"] = result.collision_identical;
    json["collision_different"] = result.collision_different;
    json["suggested_folder"] = result.suggested_folder;
    json["targets"] = result.targets;
    json["warnings"] = result.warnings;
    json["files"] = result.files;
    json["directories"] = result.directories;
    json["source_snapshot"] = result.source_snapshot;
    json["source_volume"] = volume_json(result.source_volume);
}

std::optional<std::pair<std::string, std::string>> split_source_folder(std::string_view source) {
    const std::string text = core::trim(source);
    if (text.empty()) return std::nullopt;
    const Path path = expand_home(text);
    // "/media/card/DCIM/" and "/media/card/./DCIM" name the folder DCIM like the plain spelling.
    Path tidy = path.root_path();
    for (const auto& part : path.relative_path()) {
        if (!part.empty() && part != ".") tidy /= part;
    }
    if (!tidy.has_relative_path()) return std::nullopt;
    const Path parent = tidy.parent_path();
    return std::pair{parent.empty() ? std::string(".") : core::fs::native(parent), tidy.filename().string()};
}

JobRequest normalize(const Json& spec) {
    if (!spec.is_object()) refuse(BAD_REQUEST);
    JobRequest request;
    request.source = text_member(spec, "source");
    request.selected = list_member(spec, "selected");
    request.destinations = list_member(spec, "destinations");
    request.folder = core::trim(text_member(spec, "folder"));
    request.mode = text_member(spec, "mode");
    if (request.mode.empty()) request.mode = MODE_MASTER;
    request.primary = text_member(spec, "primary");
    request.direct_strategy = text_member(spec, "direct_strategy");
    if (request.direct_strategy.empty()) request.direct_strategy = STRATEGY_SINGLE;
    request.final_check = switch_member(spec, "final_check", true);
    request.include_root_folder = switch_member(spec, "include_root_folder", false);
    request.client = person_name(text_member(spec, "client"));
    request.operator_name = person_name(text_member(spec, "operator"));
    request.mhl = core::lower(core::trim(text_member(spec, "mhl")));
    if (request.mhl.empty()) request.mhl = DEFAULT_HISTORY_FORMAT;
    return normalize(request);
}

JobRequest normalize(const JobRequest& given) {
    JobRequest request = given;
    if (request.mode != MODE_DIRECT && request.mode != MODE_MASTER) {
        refuse("Escolha o modo direto ou pasta principal.");
    }
    if (request.direct_strategy != STRATEGY_SINGLE && request.direct_strategy != STRATEGY_QUEUE &&
        request.direct_strategy != STRATEGY_PARALLEL) {
        refuse("Escolha leitura única, fila ou paralelo.");
    }
    request.folder = engine::validate_folder_name(request.folder, true);
    const auto history = engine::history_format_choice(request.mhl);
    request.mhl = history ? std::string(reports::format_name(*history)) : std::string(engine::HISTORY_OFF);
    // A chosen folder is copied as a folder of that name inside the event folder, not as its
    // contents; a drive root has no name to keep and stays as it is.
    if (request.include_root_folder && request.selected.empty()) {
        if (auto split = split_source_folder(request.source)) {
            request.source = std::move(split->first);
            request.selected = {std::move(split->second)};
            request.include_root_folder = false;
        }
    }
    return request;
}

PreflightResult prepare(const Json& raw) { return prepare(normalize(raw)); }

PreflightResult prepare(const JobRequest& raw) {
    PreflightResult out;
    out.request = normalize(raw);
    const JobRequest& request = out.request;

    if (core::trim(request.source).empty()) refuse(NO_SOURCE);
    const Path source = engine::resolve_source(request.source);
    if (examined(source, true).kind != Kind::directory) refuse("Origem deve ser uma pasta ou unidade.");
    if (request.mode == MODE_MASTER && core::trim(request.primary).empty()) refuse("Selecione a pasta principal.");

    const std::vector<Path> parents = resolved_parents(request);
    if (parents.empty()) refuse("Selecione pelo menos um destino.");
    for (std::size_t i = 0; i < parents.size(); ++i) {
        for (std::size_t j = i + 1; j < parents.size(); ++j) {
            if (parents[i] == parents[j]) {
                refuse("Destinos duplicados: " + core::fs::native(parents[i]) + " foi escolhido duas vezes.");
            }
        }
    }
    const std::vector<Path> roots = _target_roots(parents, request.folder);
    check_placement(parents, roots, engine::BackupEngine::source_scopes(source, request.selected),
                    engine::SourceFootprint(source, request.selected));

    engine::ScanResult scan = engine::scan_source(source, request.selected);
    if (scan.files.empty()) refuse("Seleção sem arquivos; escolha material para copiar.");
    check_case_conflicts(scan);

    std::set<std::string> collided;
    for (std::size_t i = 0; i < parents.size(); ++i) {
        const Kind root_kind = examined(roots[i], false).kind;
        if (root_kind == Kind::symlink) refuse("Pasta de destino é link/junção: " + core::fs::native(roots[i]));
        if (root_kind == Kind::directory)
            survey_collisions(parents[i], roots[i], scan, out, collided);
        check_space(parents[i], scan.total_bytes);
    }
    out.collision_files = collided.size();

    out.source = core::fs::native(source);
    out.parents = native_all(parents);
    out.total_files = scan.files.size();
    out.total_bytes = scan.total_bytes;
    if (!request.folder.empty()) {
        for (const auto& root : roots) {
            if (core::fs::exists_no_follow(root)) out.existing_folders.push_back(core::fs::native(root));
        }
        out.suggested_folder = _next_folder(request.folder, parents);
    }
    out.targets = native_all(roots);
    const std::vector<devices::Volume> volumes = devices::connected_volumes();
    out.warnings = devices::physical_disk_warnings(out.source, out.parents, volumes);
    out.directories = scan.directories;
    const auto shared = std::make_shared<const engine::ScanResult>(std::move(scan));
    out.files = StoredList<std::string>(std::make_shared<const ScanList<std::string>>(shared));
    out.source_snapshot = StoredList<SnapshotEntry>(std::make_shared<const ScanList<SnapshotEntry>>(shared));
    out.source_volume = _source_volume_identity(out.source, volumes);
    return out;
}

std::vector<Path> _target_roots(const std::vector<Path>& parents, const std::string& folder) {
    std::vector<Path> roots;
    for (const auto& parent : parents) roots.push_back(engine::backup_folder(parent, folder));
    return roots;
}

std::optional<SourceVolumeIdentity> _source_volume_identity(const std::string& source) {
    return _source_volume_identity(source, devices::connected_volumes());
}

std::optional<SourceVolumeIdentity> _source_volume_identity(const std::string& source,
                                                            const std::vector<devices::Volume>& volumes) {
    const std::optional<devices::Volume> volume = devices::volume_for_path(source, volumes);
    if (!volume) return std::nullopt;
    SourceVolumeIdentity identity{volume->root, std::nullopt, std::nullopt};
    if (volume->volume_serial) identity.serial = *volume->volume_serial;
    if (volume->physical_disk) identity.disk = *volume->physical_disk;
    return identity;
}

std::string _next_folder(const std::string& name, const std::vector<Path>& parents) {
    for (int index = 2; index <= LAST_SEQUENCE_INDEX; ++index) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "_%03d", index);
        const std::string candidate = name + suffix;
        if (core::code_point_count(candidate) > MAX_SEQUENTIAL_NAME)
            refuse("Nome longo demais para sufixo sequencial.");
        const bool taken = std::any_of(parents.begin(), parents.end(), [&](const Path& parent) {
            return core::fs::exists_no_follow(parent / candidate);
        });
        if (!taken) return candidate;
    }
    refuse("Limite de nomes sequenciais atingido.");
}

}  // namespace veldan::workflow
