#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <set>
#include <system_error>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "engine/engine.hpp"

namespace veldan::engine {
namespace {

using core::BackupInputError;
using core::fs::Kind;

struct Selection {
    std::set<std::string> chosen;     // case-folded selected items
    std::set<std::string> ancestors;  // case-folded folders that lead to a selected item

    bool empty() const { return chosen.empty(); }

    bool selects(const std::string& relative) const {
        if (empty()) return true;
        const std::string key = core::casefold(relative);
        for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
            if (chosen.contains(key.substr(0, slash))) return true;
        }
        return chosen.contains(key);
    }

    bool selects_folder(const std::string& relative) const {
        return selects(relative) || ancestors.contains(core::casefold(relative));
    }
};

Selection check_selection(const Path& source, const std::vector<std::string>& selected) {
    Selection selection;
    for (const auto& item : selected) {
        std::string slashed = item;
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        const auto segments = split_relative(slashed);
        const bool has_parent = std::find(segments.begin(), segments.end(), "..") != segments.end();
        // Counted in characters, not bytes, so an accented first letter cannot hide a drive.
        const std::u32string characters = core::to_code_points(item);
        const bool drive = characters.size() > 1 && characters[1] == U':';
        if (slashed.starts_with("/") || segments.empty() || has_parent || drive) {
            throw BackupInputError("Seleção inválida: " + item);
        }
        Path joined = source;
        std::string key;
        for (const auto& segment : segments) {
            joined /= segment;
            key += (key.empty() ? "" : "/") + segment;
        }
        // The link test comes first: following a link that loops fails instead of answering.
        if (core::fs::is_link(joined) || core::fs::status(joined, true).kind == Kind::missing) {
            throw BackupInputError("Arquivo/pasta não encontrado ou link não aceito: " + core::fs::native(joined));
        }
        selection.chosen.insert(core::casefold(key));
    }
    for (const auto& key : selection.chosen) {
        for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
            selection.ancestors.insert(key.substr(0, slash));
        }
    }
    return selection;
}

std::vector<std::string> list_folder(const Path& folder) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
        throw BackupInputError(std::string("Não foi possível ler a origem: ") +
                               std::system_error(errno, std::generic_category(), folder.string()).what());
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    if (errno != 0) {
        throw BackupInputError(std::string("Não foi possível ler a origem: ") +
                               std::system_error(errno, std::generic_category(), folder.string()).what());
    }
    return names;
}

// Reports, manifests and checks record every name as UTF-8 text; a name that is not would
// be recorded altered, and two such files under one name.
void check_name(const std::string& name, const Path& path) {
    if (!core::is_valid_utf8(name)) {
        throw BackupInputError("Nome com codificação inválida (não é UTF-8) na origem: " + core::fs::native(path));
    }
}

bool is_system_dir(const std::string& name) {
    const std::string folded = core::casefold(name);
    return std::find(SYSTEM_DIRS.begin(), SYSTEM_DIRS.end(), folded) != SYSTEM_DIRS.end();
}

}  // namespace

ScanResult BackupEngine::scan(const Path& source, const std::vector<std::string>& selected) {
    const Selection selection = check_selection(source, selected);
    const bool drive_root = source == source.parent_path();
    ScanResult result;

    std::function<void(const Path&, const std::string&)> visit = [&](const Path& folder, const std::string& relative) {
        checkpoint();
        if (!relative.empty() && selection.selects_folder(relative)) result.directories.push_back(relative);
        const auto names = list_folder(folder);
        std::vector<std::pair<std::string, bool>> entries;  // name, counts as a folder
        for (const auto& name : names) {
            const Path path = folder / name;
            core::fs::Status own;
            try {
                own = core::fs::status(path, false);
            } catch (const std::system_error& error) {
                throw BackupInputError("Não foi possível examinar " + core::fs::native(path) + ": " + error.what());
            }
            bool is_folder = own.kind == Kind::directory;
            if (own.kind == Kind::symlink) {
                try {
                    is_folder = core::fs::status(path, true).kind == Kind::directory;
                } catch (const std::system_error&) {
                    is_folder = false;
                }
            }
            entries.emplace_back(name, is_folder);
        }

        std::vector<std::pair<Path, std::string>> subfolders;
        for (const auto& [name, is_folder] : entries) {
            if (!is_folder) continue;
            const Path path = folder / name;
            const std::string child = relative.empty() ? name : relative + "/" + name;
            if (drive_root && relative.empty() && is_system_dir(name)) continue;
            if (!selection.empty() && !selection.selects_folder(child)) continue;
            if (core::fs::is_link(path)) {
                throw BackupInputError("Link/junção não suportado na origem: " + core::fs::native(path));
            }
            check_name(name, path);
            subfolders.emplace_back(path, child);
        }
        for (const auto& [name, is_folder] : entries) {
            if (is_folder) continue;
            const Path path = folder / name;
            const std::string child = relative.empty() ? name : relative + "/" + name;
            if (!selection.selects(child)) continue;
            core::fs::Status own;
            try {
                own = core::fs::status(path, false);
                // Gone since the folder was listed: its status cannot be read, it is not special.
                if (own.kind == Kind::missing) core::throw_io(ENOENT, path.string());
                if (own.kind == Kind::symlink) {
                    throw BackupInputError("Link simbólico não suportado na origem: " + core::fs::native(path));
                }
                if (own.kind != Kind::regular) {
                    throw BackupInputError("Arquivo especial não suportado: " + core::fs::native(path));
                }
            } catch (const std::system_error& error) {
                throw BackupInputError("Não foi possível examinar " + core::fs::native(path) + ": " + error.what());
            }
            check_name(name, path);
            result.files.push_back(SourceFile{child, own.size, own.modified_ns});
            result.total_bytes += own.size;
        }
        for (const auto& [path, child] : subfolders) visit(path, child);
    };
    visit(source, "");

    std::vector<std::string> keys;
    std::vector<std::size_t> order(result.files.size());
    for (std::size_t i = 0; i < result.files.size(); ++i) {
        order[i] = i;
        keys.push_back(core::lower(result.files[i].relative));
    }
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<SourceFile> sorted;
    sorted.reserve(order.size());
    for (std::size_t i : order) sorted.push_back(std::move(result.files[i]));
    result.files = std::move(sorted);
    return result;
}

}  // namespace veldan::engine

