#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "engine/chosen_folders.hpp"
#include "engine/engine.hpp"
#include "engine/paths.hpp"
#include "engine/source_footprint.hpp"
#include "engine/space.hpp"

namespace veldan::engine {
namespace {

// What one selected item reads, by name: the source joined with the item as text, with "\" taken
// as "/". Joined as text: an item that starts with "/" must not replace the source.
Path scope_of(const Path& source, std::string_view item) {
    return source.string() + "/" + forward_slashes(item);
}

// How a backup folder stands against what is read, by name. A folder is inside what one
// selected item reads when the item's path is one of the folder's leading parts, and around it
// when the folder is one of the item's; both compare the paths as given and as the disk spells
// them. Each item is looked at on its own and let go: a selection of many thousand files is
// never held a second time.
class Placement {
public:
    Placement(const Path& source, DiskSpelling& spelling)
        : source_(source),
          spelling_(spelling),
          given_(path_parts(source)),
          on_disk_(spelling.of(source, source_exists_)),
          on_disk_names_(path_parts(on_disk_)) {}

    struct Standing {
        bool inside = false;
        bool around = false;
    };

    Standing of(const Path& folder, const core::TextList& selected) {
        const std::vector<std::string> given = path_parts(folder);
        const std::vector<std::string> on_disk = path_parts(spelling_.of(folder));
        Standing standing;
        if (selected.empty()) {
            compare(given, given_, {}, standing);
            compare(on_disk, on_disk_names_, {}, standing);
            return standing;
        }
        for (const auto item : selected) {
            const std::vector<std::string> names = split_relative(forward_slashes(item));
            if (std::find(names.begin(), names.end(), "..") != names.end()) {
                // Climbs out of the source: only the whole path, resolved as text, says where to.
                const Path scope = scope_of(source_, item);
                compare(given, path_parts(scope), {}, standing);
                compare(on_disk, path_parts(spelling_.of(scope)), {}, standing);
            } else {
                compare(given, given_, names, standing);
                compare_on_disk(on_disk, names, standing);
            }
            // Being inside decides the refusal; nothing more is needed.
            if (standing.inside) break;
        }
        return standing;
    }

private:
    // `folder` against the scope made of `head` followed by `tail`, component by component.
    static void compare(const std::vector<std::string>& folder, const std::vector<std::string>& head,
                        const std::vector<std::string>& tail, Standing& standing) {
        const std::size_t length = head.size() + tail.size();
        for (std::size_t i = 0; i < std::min(length, folder.size()); ++i) {
            const std::string& name = i < head.size() ? head[i] : tail[i - head.size()];
            if (name != folder[i]) return;
        }
        standing.inside = standing.inside || length <= folder.size();
        standing.around = standing.around || folder.size() <= length;
    }

    // The same with the item's names as the disk spells them; they are looked up only as far
    // as the folder's own names go and agree, so a folder away from the source costs nothing.
    void compare_on_disk(const std::vector<std::string>& folder, const std::vector<std::string>& names,
                         Standing& standing) {
        const std::size_t length = on_disk_names_.size() + names.size();
        Path spelled = on_disk_;
        bool exists = source_exists_;
        for (std::size_t i = 0; i < std::min(length, folder.size()); ++i) {
            if (i < on_disk_names_.size()) {
                if (on_disk_names_[i] != folder[i]) return;
                continue;
            }
            const std::string name = spelling_.name_in(spelled, names[i - on_disk_names_.size()], exists);
            if (name != folder[i]) return;
            spelled /= name;
        }
        standing.inside = standing.inside || length <= folder.size();
        standing.around = standing.around || folder.size() <= length;
    }

    const Path& source_;
    DiskSpelling& spelling_;
    const std::vector<std::string> given_;
    bool source_exists_ = true;
    const Path on_disk_;
    const std::vector<std::string> on_disk_names_;
};

}  // namespace

std::vector<Path> BackupEngine::source_scopes(const Path& source, const core::TextList& selected) {
    if (selected.empty()) return {source};
    std::vector<Path> scopes;
    for (const auto item : selected) scopes.push_back(scope_of(source, item));
    return scopes;
}

ValidatedRequest BackupEngine::validate(const BackupConfig& cfg) {
    ValidatedRequest out;
    out.folder_name = validate_folder_name(cfg.folder_name, cfg.allow_root);

    out.source = resolve_source(cfg.source);
    if (core::fs::existing_status(out.source).kind != core::fs::Kind::directory) {
        throw core::BackupInputError("A origem precisa ser uma unidade ou pasta válida.");
    }
    if (cfg.destinations.empty()) throw core::BackupInputError("Adicione pelo menos um destino.");
    if (cfg.retries < 0 || cfg.retries > 5) throw core::BackupInputError("Número inválido de tentativas.");
    // The ids name files the run removes: anything but an id could name a file of someone else's.
    for (const auto& run : cfg.supersedes) {
        if (!core::is_id(run)) {
            throw core::BackupInputError("Execução anterior inválida: '" + run +
                                         "' não tem a forma de 12 dígitos hexadecimais minúsculos.");
        }
    }

    DiskSpelling spelling;
    Placement placement(out.source, spelling);
    // Names miss the card reached through another mount and a folder the selection matches in
    // another letter case; the disk's own identity of the folders does not.
    const SourceFootprint footprint(out.source, cfg.selected);
    for (const auto& destination : cfg.destinations) {
        const Path resolved = resolve_destination(destination);
        if (core::fs::existing_status(resolved).kind != core::fs::Kind::directory) {
            throw core::BackupInputError("O destino não é uma pasta: " + core::fs::native(resolved));
        }
        check_writable(resolved);
        const Path folder = backup_folder(resolved, out.folder_name);
        const std::string shown = core::fs::native(folder);
        const Placement::Standing standing = placement.of(folder, cfg.selected);
        if (standing.inside || footprint.holds(folder)) {
            throw core::BackupInputError("O destino fica dentro da origem: " + shown);
        }
        if (standing.around || footprint.lies_inside(folder)) {
            throw core::BackupInputError("A origem fica dentro da pasta de backup: " + shown);
        }
        for (const auto& accepted : out.backup_folders) {
            if (is_within(folder, accepted) && is_within(accepted, folder)) {
                throw core::BackupInputError("Destino repetido: " + shown);
            }
        }
        out.backup_folders.push_back(folder);
    }
    for (std::size_t i = 0; i < out.backup_folders.size(); ++i) {
        for (std::size_t j = i + 1; j < out.backup_folders.size(); ++j) {
            if (is_within(out.backup_folders[i], out.backup_folders[j]) ||
                is_within(out.backup_folders[j], out.backup_folders[i])) {
                throw core::BackupInputError("Pastas de backup não podem ficar uma dentro da outra.");
            }
        }
    }
    return out;
}

}  // namespace veldan::engine
