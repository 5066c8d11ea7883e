#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "engine/engine.hpp"
#include "engine/source_footprint.hpp"

namespace veldan::engine {
namespace {

std::vector<std::string> components(const Path& path) {
    std::vector<std::string> out;
    for (const auto& part : path.lexically_normal()) {
        if (!part.empty() && part != ".") out.push_back(part.string());
    }
    return out;
}

Path resolve_folder(const std::string& path) { return core::fs::resolve_existing(path); }

// The names of folders as the disk spells them, each folder read once: a selection of many
// thousand files lies in a few folders, and case-folding every name of a large folder once per
// selected file took longer than copying the files.
class DiskSpelling {
public:
    Path of(const Path& path) {
        Path out = path.root_path();
        bool exists = true;
        for (const auto& part : path.relative_path()) {
            std::string name = part.string();
            if (exists && core::fs::status(out / name).kind == core::fs::Kind::missing) exists = false;
            if (exists) {
                const Folder& folder = read(out);
                if (!folder.names.contains(name)) {
                    const auto match = folder.by_folded.find(core::casefold(name));
                    if (match != folder.by_folded.end()) name = match->second;
                }
            }
            out /= name;
        }
        return out;
    }

private:
    struct Folder {
        std::set<std::string> names;
        // Case-folded name to the first entry, in the folder's own order, that has it.
        std::map<std::string, std::string> by_folded;
    };

    const Folder& read(const Path& path) {
        const auto known = folders_.find(path);
        if (known != folders_.end()) return known->second;
        Folder folder;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
            std::string candidate = entry.path().filename().string();
            folder.by_folded.emplace(core::casefold(candidate), candidate);
            folder.names.insert(std::move(candidate));
        }
        return folders_.emplace(path, std::move(folder)).first->second;
    }

    std::map<Path, Folder> folders_;
};

// A path as the operator gave it and as the disk spells it, looked up once per path.
struct Spelled {
    Path given;
    Path on_disk;
    Spelled(const Path& path, DiskSpelling& spelling) : given(path), on_disk(spelling.of(path)) {}
};

bool contained(const Spelled& child, const Spelled& parent) {
    return BackupEngine::_is_within(child.given, parent.given) ||
           BackupEngine::_is_within(child.on_disk, parent.on_disk);
}

}  // namespace

bool BackupEngine::_is_within(const Path& child, const Path& parent) {
    const auto child_parts = components(child);
    const auto parent_parts = components(parent);
    if (parent_parts.size() > child_parts.size()) return false;
    for (std::size_t i = 0; i < parent_parts.size(); ++i) {
        if (child_parts[i] != parent_parts[i]) return false;
    }
    return true;
}

Path BackupEngine::_spelled_on_disk(const Path& path) { return DiskSpelling().of(path); }

std::vector<Path> BackupEngine::source_scopes(const Path& source, const std::vector<std::string>& selected) {
    if (selected.empty()) return {source};
    std::vector<Path> scopes;
    for (std::string item : selected) {
        for (char& c : item) {
            if (c == '\\') c = '/';
        }
        // Joined as text: an item that starts with "/" must not replace the source.
        scopes.emplace_back(source.string() + "/" + item);
    }
    return scopes;
}

ValidatedRequest BackupEngine::validate(const BackupConfig& cfg) {
    ValidatedRequest out;
    out.folder_name = validate_folder_name(cfg.folder_name, cfg.allow_root);

    out.source = resolve_folder(cfg.source);
    if (core::fs::existing_status(out.source).kind != core::fs::Kind::directory) {
        throw core::BackupInputError("A origem precisa ser uma unidade ou pasta válida.");
    }
    if (cfg.destinations.empty()) throw core::BackupInputError("Adicione pelo menos um destino.");
    if (cfg.retries < 0 || cfg.retries > 5) throw core::BackupInputError("Número inválido de tentativas.");

    DiskSpelling spelling;
    std::vector<Spelled> scopes;
    for (const auto& scope : source_scopes(out.source, cfg.selected)) scopes.emplace_back(scope, spelling);
    // Names miss the card reached through another mount and a folder the selection matches in
    // another letter case; the disk's own identity of the folders does not.
    const SourceFootprint footprint(out.source, cfg.selected);
    for (const auto& destination : cfg.destinations) {
        const Path resolved = resolve_folder(destination);
        if (core::fs::existing_status(resolved).kind != core::fs::Kind::directory) {
            throw core::BackupInputError("O destino não é uma pasta: " + core::fs::native(resolved));
        }
        const Path folder = out.folder_name.empty() ? resolved : resolved / out.folder_name;
        const std::string shown = core::fs::native(folder);
        const Spelled spelled(folder, spelling);
        const auto any_scope = [&](const auto& test) { return std::any_of(scopes.begin(), scopes.end(), test); };
        if (any_scope([&](const Spelled& scope) { return contained(spelled, scope); }) || footprint.holds(folder)) {
            throw core::BackupInputError("O destino fica dentro da origem: " + shown);
        }
        if (any_scope([&](const Spelled& scope) { return contained(scope, spelled); }) ||
            footprint.lies_inside(folder)) {
            throw core::BackupInputError("A origem fica dentro da pasta de backup: " + shown);
        }
        for (const auto& accepted : out.backup_folders) {
            if (_is_within(folder, accepted) && _is_within(accepted, folder)) {
                throw core::BackupInputError("Destino repetido: " + shown);
            }
        }
        out.backup_folders.push_back(folder);
    }
    for (std::size_t i = 0; i < out.backup_folders.size(); ++i) {
        for (std::size_t j = i + 1; j < out.backup_folders.size(); ++j) {
            if (_is_within(out.backup_folders[i], out.backup_folders[j]) ||
                _is_within(out.backup_folders[j], out.backup_folders[i])) {
                throw core::BackupInputError("Pastas de backup não podem ficar uma dentro da outra.");
            }
        }
    }
    return out;
}

}  // namespace veldan::engine
