#include "reports/mhl_history.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "core/fs.hpp"

namespace veldan::reports {
namespace {

using Path = std::filesystem::path;

// What a generation file is read and copied by.
constexpr std::size_t PIECE = 256 * 1024;

Path folder_of(const Path& root) { return root / HISTORY_FOLDER; }

// The history folder of `root`, refused when it is a link: a history is read and written only
// inside its own folder.
Path own_folder(const Path& root) {
    const Path folder = folder_of(root);
    if (core::fs::is_link(folder)) {
        throw std::runtime_error("A pasta ascmhl é link/junção: " + core::fs::native(folder));
    }
    return folder;
}

// Takes away a history folder that a failed write made: another tool would read an empty or
// chainless `ascmhl/` as a history without generations.
void remove_if_made(const Path& folder, bool made) noexcept {
    std::error_code ignored;
    if (made) std::filesystem::remove(folder, ignored);
}

// The number a generation file's name begins with; 0 for any other name.
int number_of(const std::string& name) {
    if (name.size() < 6 || name[4] != '_' || !name.ends_with(".mhl")) return 0;
    int number = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        if (name[i] < '0' || name[i] > '9') return 0;
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

// The bytes of a file a piece at a time, as TextSource hands them.
TextSource file_source(core::fs::File& file) {
    return [&file](char* buffer, std::size_t length) { return file.read(buffer, length); };
}

void copy_file(const Path& path, const TextSink& sink) {
    core::fs::File file = core::fs::File::open_read(path);
    std::string piece(PIECE, '\0');
    while (const std::size_t n = file.read(piece.data(), piece.size())) sink(std::string_view(piece).substr(0, n));
}

// One read of a generation file: its C4, and its header when it reads as a generation (else
// the reason, in `problem`).
struct Checked {
    std::string c4;
    std::optional<GenerationHeader> header;
    std::string problem;
};

Checked check_generation(const Path& path) {
    core::fs::File file = core::fs::File::open_read(path);
    ContentHash c4(HashFormat::c4);
    const TextSource read = file_source(file);
    const TextSource hashed = [&](char* buffer, std::size_t length) {
        const std::size_t n = read(buffer, length);
        c4.update(buffer, n);
        return n;
    };
    Checked checked;
    try {
        checked.header = read_generation(hashed);
    } catch (const std::system_error&) {
        throw;
    } catch (const std::exception& error) {
        checked.problem = error.what();
    }
    // What the reader left unread counts too.
    std::string rest(PIECE, '\0');
    while (hashed(rest.data(), rest.size()) > 0) {
    }
    checked.c4 = digest_text(HashFormat::c4, c4.digest());
    return checked;
}

// Publishes what `document` hands over under `target`, never replacing a file there; returns
// the C4 of the bytes written.
std::string publish_new(const Path& target, const Document& document, const std::string& job_id) {
    const Path temporary = target.parent_path() / (target.filename().string() + ".tmp-" + job_id);
    ContentHash c4(HashFormat::c4);
    try {
        core::fs::File file = core::fs::File::create_exclusive(temporary);
        document([&](std::string_view piece) {
            file.write_all(piece.data(), piece.size());
            c4.update(piece);
        });
        file.sync();
        file.close();
        if (core::fs::publish_no_replace(temporary, target) == core::fs::Published::target_exists) {
            throw std::system_error(std::make_error_code(std::errc::file_exists), core::fs::native(target));
        }
    } catch (...) {
        core::fs::remove_quietly(temporary);
        throw;
    }
    core::fs::remove_quietly(temporary);
    return digest_text(HashFormat::c4, c4.digest());
}

// Replaces the chain in one step; the folder still has to be synced for the new one to last.
void replace_chain(const Path& folder, const std::vector<ChainEntry>& chain, const std::string& job_id) {
    const Path target = folder / CHAIN_NAME;
    core::fs::write_text_atomic(target, folder / (std::string(CHAIN_NAME) + ".tmp-" + job_id), chain_xml(chain));
}

std::vector<ChainEntry> read_chain(const Path& folder) {
    if (!core::fs::exists_no_follow(folder / CHAIN_NAME)) return {};
    return parse_chain(core::fs::read_text(folder / CHAIN_NAME));
}

}  // namespace

bool has_history(const Path& root) { return core::fs::status(folder_of(root) / CHAIN_NAME, false).kind == core::fs::Kind::regular; }

History read_history(const Path& root) {
    const Path folder = own_folder(root);
    History history;
    history.folder = folder;
    for (const auto& entry : read_chain(folder)) {
        StoredGeneration stored{entry, std::nullopt, ""};
        const Path file = folder / entry.path;
        const bool plain_name = !entry.path.empty() && entry.path.find('/') == std::string::npos &&
                                entry.path.find('\\') == std::string::npos && entry.path != "..";
        if (!plain_name) {
            stored.problem = "Nome de geração inválido na cadeia: " + entry.path;
        } else if (core::fs::status(file, false).kind != core::fs::Kind::regular) {
            stored.problem = "Geração ausente: " + entry.path;
        } else {
            try {
                Checked checked = check_generation(file);
                if (checked.c4 != entry.c4) {
                    stored.problem = "Geração alterada (C4 não confere com a cadeia): " + entry.path;
                } else if (!checked.header) {
                    stored.problem = entry.path + ": " + checked.problem;
                } else {
                    stored.header = std::move(checked.header);
                }
            } catch (const std::exception& error) {
                stored.problem = entry.path + ": " + error.what();
            }
        }
        history.generations.push_back(std::move(stored));
    }
    return history;
}

void visit_generations(const History& history, const GenerationVisitor& visit) {
    for (const auto& stored : history.generations) {
        if (!stored.header) continue;
        core::fs::File file = core::fs::File::open_read(history.folder / stored.entry.path);
        read_generation(file_source(file), visit);
    }
}

RecordedFiles recorded_files(const History& history, std::optional<HashFormat> preferred) {
    RecordedFiles files;
    visit_generations(history, {[&](HashedFile&& file) {
                                    const HashEntry* kept = nullptr;
                                    for (const HashEntry& hash : file.hashes) {
                                        if (hash.action == ACTION_FAILED) continue;
                                        if (!kept || (hash.format == preferred && kept->format != preferred)) {
                                            kept = &hash;
                                        }
                                    }
                                    if (kept) files.record(file.path, kept->format, kept->text, file.size);
                                },
                                {}});
    return files;
}

std::string generation_file_name(int number, const std::string& root_name, const std::string& created) {
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%04d", number);
    // 2024-05-01T12:00:00+00:00 → 2024-05-01_120000Z
    std::string stamp = created.substr(0, 10) + "_" + created.substr(11, 2) + created.substr(14, 2) +
                        created.substr(17, 2) + "Z";
    return std::string(prefix) + "_" + root_name + "_" + stamp + ".mhl";
}

WrittenGeneration add_generation(const Path& root, const std::string& created, const Document& document,
                                 const std::string& job_id) {
    // The chain names the generation file by the folder's own name.
    if (!xml_representable(root.filename().string())) {
        throw std::runtime_error("Nome de pasta que o histórico ASC MHL não representa: " + core::fs::native(root));
    }
    const Path folder = own_folder(root);
    const bool made = !core::fs::exists_no_follow(folder);
    core::fs::make_directory(folder);
    std::vector<ChainEntry> chain = read_chain(folder);
    // A generation published by a writer that stopped before its chain was replaced is whole
    // (it was synced before its name appeared): the chain takes it in before the new one.
    std::vector<std::string> listed;
    for (const auto& entry : chain) listed.push_back(entry.path);
    std::vector<std::string> unlisted;
    int last = 0;
    for (const auto& entry : chain) last = std::max(last, entry.sequence);
    for (const auto& item : std::filesystem::directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        if (number_of(name) == 0 || item.is_symlink() || !item.is_regular_file()) continue;
        if (std::find(listed.begin(), listed.end(), name) == listed.end()) unlisted.push_back(name);
    }
    std::sort(unlisted.begin(), unlisted.end());
    for (const auto& name : unlisted) {
        const Checked checked = check_generation(folder / name);
        if (checked.header) chain.push_back({++last, name, checked.c4});
    }
    const int number = last + 1;
    const std::string name = generation_file_name(number, root.filename().string(), created);
    std::string c4;
    try {
        c4 = publish_new(folder / name, document, job_id);
    } catch (...) {
        remove_if_made(folder, made);
        throw;
    }
    chain.push_back({number, name, c4});
    try {
        replace_chain(folder, chain, job_id);
    } catch (...) {
        // The chain as it was still holds: a generation it does not list is not part of the
        // history, and this one was never seen by anyone.
        core::fs::remove_quietly(folder / name);
        remove_if_made(folder, made);
        throw;
    }
    core::fs::sync_directory(folder);
    return {number, name};
}

void carry_history(const Path& source, const Path& target, const std::string& job_id) {
    const History history = read_history(source);
    const Path folder = own_folder(target);
    const bool made = !core::fs::exists_no_follow(folder);
    core::fs::make_directory(folder);
    std::vector<ChainEntry> chain;
    try {
        for (const auto& stored : history.generations) {
            if (!stored.header) continue;
            const Path from = history.folder / stored.entry.path;
            const Path to = folder / stored.entry.path;
            // Changed since it was checked: no longer the generation the chain vouches for.
            if (publish_new(to, [&](const TextSink& sink) { copy_file(from, sink); }, job_id) != stored.entry.c4) {
                core::fs::remove_quietly(to);
                continue;
            }
            chain.push_back(stored.entry);
        }
        replace_chain(folder, chain, job_id);
    } catch (...) {
        for (const auto& entry : chain) core::fs::remove_quietly(folder / entry.path);
        remove_if_made(folder, made);
        throw;
    }
    core::fs::sync_directory(folder);
}

}  // namespace veldan::reports
