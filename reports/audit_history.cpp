#include "reports/audit_history.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text_list.hpp"
#include "core/time.hpp"
#include "reports/audit_files.hpp"
#include "reports/mhl_creator.hpp"
#include "reports/mhl_hash.hpp"
#include "reports/mhl_history.hpp"
#include "reports/mhl_tree.hpp"

namespace veldan::reports {
namespace {

namespace fs = std::filesystem;
using core::Json;
using namespace audit_files;

constexpr const char* NO_HISTORY = "Pasta sem histórico ASC MHL: ";
constexpr const char* NEW_TEXT = "Arquivo novo, sem hash no histórico ASC MHL";
constexpr const char* UNREPRESENTABLE_TEXT = "Arquivo com nome que o histórico ASC MHL não representa";
constexpr const char* HASH_TEXT = " não coincide com o histórico ASC MHL";
constexpr const char* NOT_READ = "Pasta não pôde ser lida: ";

// A pattern names a file or folder by its name at any depth or by its path from the root, as
// the history's writers use them ("ascmhl", "ascmhl/", ".DS_Store", "*.tmp-*").
bool ignored(const std::vector<std::string>& patterns, const std::string& relative, bool folder) {
    for (std::string pattern : patterns) {
        if (pattern.ends_with('/')) {
            if (!folder) continue;
            pattern.pop_back();
        }
        if (pattern.empty()) continue;
        if (fnmatch(pattern.c_str(), relative.c_str(), FNM_PATHNAME) == 0) return true;
        const std::string name = relative.substr(relative.rfind('/') + 1);
        if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return true;
    }
    return false;
}

bool key_before(const TextKey& a, const TextKey& b) { return a.high != b.high ? a.high < b.high : a.low < b.low; }

// What the folder holds: a card's folder may hold a million files, kept here as names that
// share their beginnings, with their keys sorted to tell quickly whether a path is one of them.
struct Inventory {
    core::TextList files;
    std::vector<TextKey> keys;
    std::vector<std::string> folders;
    std::vector<std::string> unreadable;

    bool holds(std::string_view path) const {
        const TextKey key = text_key(path);
        return std::binary_search(keys.begin(), keys.end(), key, key_before);
    }
};

// Files and folders below `folder`, each folder's entries in the order of their names, links
// never followed, the history's own folder and what its patterns leave out skipped.
void walk(const fs::path& root, const fs::path& folder, const std::vector<std::string>& patterns, Inventory& found) {
    std::error_code error;
    std::vector<fs::directory_entry> items;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) items.push_back(*it);
    if (error) {
        found.unreadable.push_back(error.message());
        return;
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
    for (const auto& item : items) {
        const std::string relative = item.path().lexically_relative(root).generic_string();
        const bool link = item.is_symlink(error);
        const bool is_folder = !link && item.is_directory(error);
        if (relative == HISTORY_FOLDER || ignored(patterns, relative, is_folder)) continue;
        if (is_folder) {
            found.folders.push_back(relative);
            walk(root, item.path(), patterns, found);
        } else if (!link && item.is_regular_file(error)) {
            found.files.push_back(relative);
            found.keys.push_back(text_key(relative));
        }
    }
}

Inventory inventory_of(const fs::path& root, const std::vector<std::string>& patterns) {
    Inventory found;
    walk(root, root, patterns, found);
    std::sort(found.keys.begin(), found.keys.end(), key_before);
    std::sort(found.folders.begin(), found.folders.end());
    return found;
}

// The format a seal writes in: the latest trusted generation's, by its root hash; without one,
// the first its files are recorded in.
HashFormat history_format(const History& history) {
    for (auto stored = history.generations.rbegin(); stored != history.generations.rend(); ++stored) {
        if (stored->header && stored->header->root) return stored->header->root->format;
    }
    const auto formats = recorded_files(history).formats();
    return formats.empty() ? HashFormat::xxh128 : formats.front();
}

std::vector<std::string> ignore_patterns(const History& history) {
    std::set<std::string> patterns;
    for (const auto& stored : history.generations) {
        if (stored.header) patterns.insert(stored.header->ignore.begin(), stored.header->ignore.end());
    }
    return {patterns.begin(), patterns.end()};
}

// Files the generations list that the folder no longer holds as listed files, each once.
std::vector<std::string> listed_elsewhere(const History& history, const Inventory& found) {
    std::set<std::string> missing;
    visit_generations(history, {[&](HashedFile&& file) {
                                    if (!found.holds(file.path)) missing.insert(std::move(file.path));
                                },
                                {}});
    return {missing.begin(), missing.end()};
}

struct ReadFile {
    std::optional<Outcome> problem;  // the file could not be read
    core::fs::Status status;
    std::vector<std::pair<HashFormat, std::string>> texts;
};

// Reads the file at `name` for `formats`; one whose size is not `size` (when given) is not read.
ReadFile read_file(const std::string& root, const std::string& name, std::vector<HashFormat> formats,
                   std::optional<std::uint64_t> size = std::nullopt) {
    ReadFile read;
    auto relative = relative_below(root, name);
    if (const auto* refused = std::get_if<Outcome>(&relative)) {
        read.problem = *refused;
        return read;
    }
    auto opened = open_copy(root, std::get<fs::path>(relative), size);
    if (const auto* refused = std::get_if<Outcome>(&opened)) {
        read.problem = *refused;
        return read;
    }
    auto& file = std::get<core::fs::File>(opened);
    read.status = file.status();
    std::sort(formats.begin(), formats.end());
    formats.erase(std::unique(formats.begin(), formats.end()), formats.end());
    ContentHashes hashes(formats);
    read.problem = read_through(file, [&hashes](const char* data, std::size_t length) { hashes.update(data, length); });
    if (!read.problem) read.texts = hashes.texts();
    return read;
}

std::string text_in(const ReadFile& read, HashFormat format) {
    for (const auto& [f, text] : read.texts) {
        if (f == format) return text;
    }
    return "";
}

}  // namespace

bool is_history_folder(const fs::path& folder) {
    return core::fs::status(folder, false).kind == core::fs::Kind::directory && has_history(folder);
}

Json audit_history(const fs::path& given, const fs::path& output_dir, const AuditProgress& progress,
                   std::optional<GenerationHeader> seal) {
    // "Evento/", "." and "../Evento" name the folder by its own name, which a generation's file
    // name carries.
    fs::path folder = fs::absolute(given).lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    if (!is_history_folder(folder)) throw AuditError(NO_HISTORY + core::fs::native(folder));
    History history;
    RecordedFiles recorded;
    Inventory found;
    std::vector<std::string> missing;
    HashFormat format = HashFormat::xxh128;
    try {
        history = read_history(folder);
        format = history_format(history);
        recorded = recorded_files(history, format);
        found = inventory_of(folder, ignore_patterns(history));
        missing = listed_elsewhere(history, found);
    } catch (const std::exception& error) {
        throw AuditError(error.what());
    }
    const std::string root = core::fs::native(folder);
    AuditEntries entries;
    const auto add = [&](const std::string& file, const Outcome& outcome) { entries.add(file, root, outcome); };
    for (const auto& stored : history.generations) {
        if (!stored.header) add(std::string(HISTORY_FOLDER) + "/" + stored.entry.path, {ERROR, stored.problem});
    }
    for (const auto& problem : found.unreadable) add("", {ERROR, NOT_READ + problem});

    const std::string now = seal ? seal->created : core::timestamp();
    std::optional<GenerationWriter> writer;
    std::vector<std::string> folders;
    std::copy_if(found.folders.begin(), found.folders.end(), std::back_inserter(folders),
                 [](const std::string& path) { return xml_representable(path); });
    TreeHasher tree(format, folders);
    if (seal) writer.emplace(*seal);
    const auto keep = [&](const std::string& path, const ReadFile& read, std::vector<HashEntry> hashes) {
        if (!writer || !xml_representable(path)) return;
        std::sort(hashes.begin(), hashes.end(), [](const auto& a, const auto& b) { return a.format < b.format; });
        writer->add_file({path, read.status.size, modified_text(read.status.modified_ns), std::move(hashes)});
        tree.add_file(path, *digest_bytes(format, text_in(read, format)));
    };
    // A file the history records is read for its recorded hash (and, to seal, for the seal's);
    // a new one only to seal it.
    const auto check = [&](const std::string& path) {
        const auto listed = recorded.find(path);
        if (!listed) {
            add(path, {NO_HASH, xml_representable(path) ? NEW_TEXT : UNREPRESENTABLE_TEXT});
            if (!seal) return;
            const ReadFile read = read_file(root, path, {format});
            if (!read.problem) keep(path, read, {{format, text_in(read, format), std::string(ACTION_ORIGINAL), now}});
            return;
        }
        std::vector<HashFormat> formats{listed->format};
        if (seal) formats.push_back(format);
        // A copy whose size changed is read only to seal what it holds now.
        const ReadFile read = read_file(root, path, formats, seal ? std::nullopt : listed->size);
        if (read.problem) {
            add(path, *read.problem);
            return;
        }
        const bool same = text_in(read, listed->format) == listed->text;
        if (listed->size && read.status.size != *listed->size) {
            add(path, {SIZE_CHANGED, SIZE_TEXT});
        } else if (!same) {
            add(path, {HASH_CHANGED, format_label(listed->format) + HASH_TEXT});
        } else {
            add(path, {AUDIT_OK, ""});
        }
        const std::string action(same ? ACTION_VERIFIED : ACTION_FAILED);
        std::vector<HashEntry> hashes{{listed->format, text_in(read, listed->format), action, now}};
        if (listed->format != format) {
            hashes.push_back({format, text_in(read, format), std::string(ACTION_ORIGINAL), now});
        }
        keep(path, read, std::move(hashes));
    };
    const std::size_t total = found.files.size() + missing.size();
    std::size_t done = 0;
    for (const std::string_view path : found.files) {
        if (progress) progress(std::string(path), done++, total);
        check(std::string(path));
    }
    for (const auto& path : missing) {
        if (progress) progress(path, done++, total);
        check(path);
    }

    Json report = entries.report(nullptr, now, core::fs::native(folder / HISTORY_FOLDER / CHAIN_NAME));
    if (writer) {
        const TreeHashes hashes = tree.finish();
        std::vector<DirectoryEntry> listed;
        for (const auto& [path, pair] : hashes.folders) {
            listed.push_back({path, format, digest_text(format, pair.content), digest_text(format, pair.structure)});
        }
        const DirectoryEntry root_hash{"", format, digest_text(format, hashes.root.content),
                                       digest_text(format, hashes.root.structure)};
        // What the audit found stands whether or not the folder could be sealed.
        try {
            const WrittenGeneration written = add_generation(
                folder, now, [&](const TextSink& sink) { writer->write(root_hash, listed, sink); },
                core::uuid4_hex().substr(0, 12));
            report["sealed"] =
                Json{{"generation", written.number}, {"file", written.file_name}, {"format", format_name(format)}};
        } catch (const std::exception& error) {
            report["seal_error"] = error.what();
        }
    }
    save_results(report, output_dir, folder.filename().string());
    return report;
}

}  // namespace veldan::reports
