#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <numeric>
#include <system_error>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "engine/engine.hpp"
#include "engine/scan.hpp"
#include "engine/selection_keys.hpp"

namespace veldan::engine {
namespace {

using core::BackupInputError;
using core::fs::Kind;

struct Selection {
    SelectionKeys chosen;

    bool empty() const { return chosen.empty(); }

    bool selects(const std::string& relative) const {
        if (empty()) return true;
        const std::string key = core::casefold(relative);
        const std::string_view view = key;
        for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
            if (chosen.contains(view.substr(0, slash))) return true;
        }
        return chosen.contains(key);
    }

    // A folder is also selected when a selected item lies inside it.
    bool selects_folder(const std::string& relative) const {
        return selects(relative) || chosen.leads_below(core::casefold(relative));
    }
};

Selection check_selection(const Path& source, const core::TextList& selected) {
    for (const auto item : selected) {
        const std::string slashed = forward_slashes(item);
        const auto segments = split_relative(slashed);
        const bool has_parent = std::find(segments.begin(), segments.end(), "..") != segments.end();
        // Counted in characters, not bytes, so an accented first letter cannot hide a drive.
        const std::u32string characters = core::to_code_points(item);
        const bool drive = characters.size() > 1 && characters[1] == U':';
        if (slashed.starts_with("/") || segments.empty() || has_parent || drive) {
            throw BackupInputError("Seleção inválida: " + std::string(item));
        }
        Path joined = source;
        for (const auto& segment : segments) joined /= segment;
        // Not followed: a link is refused as it is (following one that loops would fail instead of
        // answering), and what is not a link reads the same either way.
        const Kind kind = core::fs::status(joined, false).kind;
        if (kind == Kind::symlink || kind == Kind::missing) {
            throw BackupInputError("Arquivo/pasta não encontrado ou link não aceito: " + core::fs::native(joined));
        }
    }
    return Selection{SelectionKeys(selected)};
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

// By the lower-case path, code point by code point (UTF-8 bytes compare in that order); files
// whose keys are equal keep their walk order. The keys share one block of text and the files
// are moved into place where they lie.
void sort_files(std::vector<SourceFile>& files) {
    std::size_t length = 0;
    for (const auto& file : files) length += file.relative.size();
    std::string keys;
    keys.reserve(length);
    std::vector<std::size_t> starts;
    starts.reserve(files.size() + 1);
    for (const auto& file : files) {
        starts.push_back(keys.size());
        keys += core::lower(file.relative);
    }
    starts.push_back(keys.size());
    const auto key = [&](std::size_t i) { return std::string_view(keys).substr(starts[i], starts[i + 1] - starts[i]); };
    std::vector<std::size_t> order(files.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    // Place by cycles: position i takes the file from order[i]; a placed position points at itself.
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (order[i] == i) continue;
        SourceFile held = std::move(files[i]);
        std::size_t at = i;
        while (order[at] != i) {
            const std::size_t from = order[at];
            files[at] = std::move(files[from]);
            order[at] = at;
            at = from;
        }
        files[at] = std::move(held);
        order[at] = at;
    }
}

// What the walk found in one folder, in the order the folder listed it.
struct Found {
    std::string relative;  // below the source; empty for the source itself
    core::TextList names;        // of its files
    std::vector<std::uint64_t> sizes;
    std::vector<std::int64_t> modified;
    std::vector<std::size_t> subfolders;  // their places among the folders found
};

std::string joined(const std::string& folder, std::string_view name) {
    return folder.empty() ? std::string(name) : folder + "/" + std::string(name);
}

// Every file in walk order: each folder's files in the order it listed them, folder after
// folder as the walk met them.
std::vector<SourceFile> in_walk_order(const std::vector<Found>& found) {
    std::vector<SourceFile> files;
    for (const Found& folder : found) {
        std::size_t n = 0;
        for (const auto name : folder.names) {
            files.push_back(SourceFile{joined(folder.relative, name), folder.sizes[n], folder.modified[n]});
            ++n;
        }
    }
    return files;
}

// The files folder by folder, each folder's files and subfolders by their keys (a subfolder's
// followed by "/", as its files' paths go on): the order of the keys of the whole paths, met
// without ever holding them all. Files of two folders whose names differ only in letter case
// can interleave in that order; `ordered` is false then.
void in_key_order(const std::vector<Found>& found, std::size_t at, SourceFiles& out, std::string& last_key,
                  bool& ordered) {
    const Found& folder = found[at];
    struct Child {
        std::string key;
        std::string name;  // of a file
        std::size_t place;  // of a file in the folder's lists, or of a subfolder among the folders
        bool subfolder;
    };
    std::vector<Child> children;
    std::size_t n = 0;
    for (const auto name : folder.names) {
        children.push_back({core::lower(name), std::string(name), n, false});
        ++n;
    }
    for (const std::size_t sub : folder.subfolders) {
        const std::string& path = found[sub].relative;
        const std::string name = path.substr(path.rfind('/') + 1);
        children.push_back({core::lower(name) + "/", {}, sub, true});
    }
    std::stable_sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.key < b.key; });
    for (auto& child : children) {
        if (child.subfolder) {
            in_key_order(found, child.place, out, last_key, ordered);
            continue;
        }
        std::string path = joined(folder.relative, child.name);
        std::string key = core::lower(path);
        if (key < last_key) ordered = false;
        last_key = std::move(key);
        out.push_back(SourceFile{std::move(path), folder.sizes[child.place], folder.modified[child.place]});
    }
}

// The files by the key of their paths, files whose keys are equal in walk order.
SourceFiles sorted(const std::vector<Found>& found) {
    SourceFiles files;
    std::string last_key;
    bool ordered = true;
    if (!found.empty()) in_key_order(found, 0, files, last_key, ordered);
    if (ordered) return files;
    std::vector<SourceFile> all = in_walk_order(found);
    sort_files(all);
    files = SourceFiles();
    for (const auto& file : all) files.push_back(file);
    return files;
}

// Lists what the selection reads, top-down, without following links.
void walk(const std::function<void()>& checkpoint, const Path& source, const Selection& selection,
          ScanResult& result, std::vector<Found>& found) {
    const bool drive_root = source == source.parent_path();

    std::function<void(const Path&, const std::string&)> visit = [&](const Path& folder, const std::string& relative) {
        if (checkpoint) checkpoint();
        if (!relative.empty() && selection.selects_folder(relative)) result.directories.push_back(relative);
        const std::size_t here = found.size();
        found.push_back(Found{relative, {}, {}, {}, {}});
        struct Entry {
            std::string name;
            core::fs::Status own;  // not followed
            bool is_folder = false;
        };
        std::vector<Entry> entries;
        for (auto& name : list_folder(folder)) {
            const Path path = folder / name;
            Entry entry{std::move(name), {}, false};
            try {
                entry.own = core::fs::status(path, false);
            } catch (const std::system_error& error) {
                throw BackupInputError("Não foi possível examinar " + core::fs::native(path) + ": " + error.what());
            }
            entry.is_folder = entry.own.kind == Kind::directory;
            if (entry.own.kind == Kind::symlink) {
                try {
                    entry.is_folder = core::fs::status(path, true).kind == Kind::directory;
                } catch (const std::system_error&) {
                    entry.is_folder = false;
                }
            }
            entries.push_back(std::move(entry));
        }

        std::vector<std::pair<Path, std::string>> subfolders;
        for (const auto& [name, own, is_folder] : entries) {
            if (!is_folder) continue;
            const Path path = folder / name;
            const std::string child = joined(relative, name);
            if (drive_root && relative.empty() && is_system_dir(name)) continue;
            if (!selection.empty() && !selection.selects_folder(child)) continue;
            if (core::fs::is_link(path)) {
                throw BackupInputError("Link/junção não suportado na origem: " + core::fs::native(path));
            }
            check_name(name, path);
            subfolders.emplace_back(path, child);
        }
        for (const auto& [name, own, is_folder] : entries) {
            if (is_folder) continue;
            const Path path = folder / name;
            if (!selection.selects(joined(relative, name))) continue;
            try {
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
            Found& mine = found[here];
            mine.names.push_back(name);
            mine.sizes.push_back(own.size);
            mine.modified.push_back(own.modified_ns);
            result.total_bytes += own.size;
        }
        entries.clear();
        for (const auto& [path, child] : subfolders) {
            found[here].subfolders.push_back(found.size());
            visit(path, child);
        }
    };
    visit(source, "");
}

}  // namespace

ScanResult scan_source(const Path& source, const core::TextList& selected, const std::function<void()>& checkpoint) {
    ScanResult result;
    std::vector<Found> found;
    // The selection is let go before the files are sorted: both grow with the card.
    walk(checkpoint, source, check_selection(source, selected), result, found);
    result.files = sorted(found);
    return result;
}

ScanResult BackupEngine::scan(const Path& source, const core::TextList& selected) {
    return scan_source(source, selected, [this] { checkpoint(); });
}

}  // namespace veldan::engine
