#include "reports/mhl_history.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "core/fs.hpp"

namespace veldan::reports {
namespace {

using Path = std::filesystem::path;

Path folder_of(const Path& root) { return root / HISTORY_FOLDER; }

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

// Publishes `content` under `target`, never replacing a file there.
void publish_new(const Path& target, const std::string& content, const std::string& job_id) {
    const Path temporary = target.parent_path() / (target.filename().string() + ".tmp-" + job_id);
    try {
        core::fs::File file = core::fs::File::create_exclusive(temporary);
        file.write_all(content.data(), content.size());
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
}

void write_chain(const Path& folder, const std::vector<ChainEntry>& chain, const std::string& job_id) {
    const Path target = folder / CHAIN_NAME;
    core::fs::write_text_atomic(target, folder / (std::string(CHAIN_NAME) + ".tmp-" + job_id), chain_xml(chain));
    core::fs::sync_directory(folder);
}

std::vector<ChainEntry> read_chain(const Path& folder) {
    if (!core::fs::exists_no_follow(folder / CHAIN_NAME)) return {};
    return parse_chain(core::fs::read_text(folder / CHAIN_NAME));
}

}  // namespace

bool has_history(const Path& root) { return core::fs::status(folder_of(root) / CHAIN_NAME, false).kind == core::fs::Kind::regular; }

History read_history(const Path& root) {
    const Path folder = folder_of(root);
    if (core::fs::is_link(folder)) throw std::runtime_error("A pasta ascmhl é link/junção: " + core::fs::native(folder));
    History history;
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
                const std::string bytes = core::fs::read_text(file);
                if (hash_text(HashFormat::c4, bytes) != entry.c4) {
                    stored.problem = "Geração alterada (C4 não confere com a cadeia): " + entry.path;
                } else {
                    stored.generation = parse_generation(bytes);
                }
            } catch (const std::exception& error) {
                stored.problem = entry.path + ": " + error.what();
            }
        }
        history.generations.push_back(std::move(stored));
    }
    return history;
}

std::map<std::string, RecordedFile> recorded_files(const History& history) {
    std::map<std::string, RecordedFile> files;
    for (const auto& stored : history.generations) {
        if (!stored.generation) continue;
        for (const auto& file : stored.generation->files) {
            if (file.hashes.empty()) continue;
            files[file.path] = {file.hashes.front(), file.size};
        }
    }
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

WrittenGeneration add_generation(const Path& root, const Generation& generation, const std::string& job_id) {
    const Path folder = folder_of(root);
    if (core::fs::is_link(folder)) throw std::runtime_error("A pasta ascmhl é link/junção: " + core::fs::native(folder));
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
        const std::string bytes = core::fs::read_text(folder / name);
        try {
            parse_generation(bytes);
        } catch (const std::exception&) {
            continue;
        }
        chain.push_back({++last, name, hash_text(HashFormat::c4, bytes)});
    }
    const std::string xml = generation_xml(generation);
    const int number = last + 1;
    const std::string name = generation_file_name(number, root.filename().string(), generation.created);
    publish_new(folder / name, xml, job_id);
    chain.push_back({number, name, hash_text(HashFormat::c4, xml)});
    write_chain(folder, chain, job_id);
    return {number, name};
}

void carry_history(const Path& source, const Path& target, const std::string& job_id) {
    const History history = read_history(source);
    const Path folder = folder_of(target);
    core::fs::make_directories(folder);
    std::vector<ChainEntry> chain;
    for (const auto& stored : history.generations) {
        if (!stored.generation) continue;
        const std::string bytes = core::fs::read_text(folder_of(source) / stored.entry.path);
        publish_new(folder / stored.entry.path, bytes, job_id);
        chain.push_back(stored.entry);
    }
    write_chain(folder, chain, job_id);
}

}  // namespace veldan::reports
