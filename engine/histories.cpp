/*
 * Keeps the ASC MHL histories of a backup: reads the one the source brings, notes content hashes
 * and verdicts on the report's rows, and adds a generation to each backup folder whose copies are
 * all verified. The settings travel in the report's HISTORY_MEMBER, which history_member creates,
 * later checks read back and write_histories fills with the generations written. Verdicts on the
 * source are set by record_source_hashes while rows are made; write_histories needs those rows
 * complete and able to be read twice. Trouble with a history mostly ends in a warning, not in a
 * failed backup.
 */
#include "engine/histories.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "reports/mhl_creator.hpp"
#include "reports/mhl_tree.hpp"

namespace veldan::engine {
namespace {

using core::Json;
using reports::HashFormat;

// Needs both a verified hash and no error; a member that is absent counts as empty, so an outcome
// without a hash is not verified.
bool verified(const Json& outcome) {
    return outcome.is_object() && !outcome.value("verified_sha256", "").empty() && outcome.value("error", "").empty();
}

// Gives an empty text when the holder has no hashes or none in this format, which callers take as
// "not hashed".
std::string hash_in(const Json& holder, HashFormat format) {
    const auto found = holder.find(CONTENT_HASHES_MEMBER);
    if (found == holder.end() || !found->is_object()) return "";
    return found->value(std::string(reports::format_name(format)), "");
}

// Compares only texts of the same format. An empty result means there is nothing to compare with,
// which is not a failure: the caller then picks the action itself.
std::string action_against(const reports::RecordedFiles& recorded, const std::string& path, HashFormat format,
                           const std::string& text) {
    const auto found = recorded.find(path);
    if (!found || found->format != format) return "";
    return std::string(found->text == text ? reports::ACTION_VERIFIED : reports::ACTION_FAILED);
}

// The "/" is part of the test so that a sibling whose name merely begins with the history folder's
// name is not caught.
bool in_history_folder(const std::string& path) {
    return path == reports::HISTORY_FOLDER || path.starts_with(std::string(reports::HISTORY_FOLDER) + "/");
}

// The outcome of a row for one backup folder; null when the row has none.
const Json* outcome_in(const Json& row, const std::string& key) {
    const auto outcomes = row.find("destinations");
    if (outcomes == row.end() || !outcomes->is_object()) return nullptr;
    const auto outcome = outcomes->find(key);
    return outcome == outcomes->end() ? nullptr : &*outcome;
}

}  // namespace

// A history that cannot be read gives a warning and a result with present still false, so the run
// goes on as if the source had none. A problem in a single generation is only warned about.
SourceHistory read_source_history(BackupEngine& engine, const Path& source, const HistoryOptions& options) {
    SourceHistory history;
    history.root = source;
    if (!options.format || !reports::has_history(source)) return history;
    try {
        const reports::History read = reports::read_history(source);
        for (const auto& stored : read.generations) {
            if (!stored.problem.empty()) engine.emit("warning", {{"text", "Histórico ASC MHL da origem: " + stored.problem}});
        }
        history.files = reports::recorded_files(read, options.format);
        history.present = true;
    } catch (const std::exception& error) {
        engine.emit("warning", {{"text", std::string("Histórico ASC MHL da origem ilegível: ") + error.what()}});
    }
    return history;
}

// The chosen format comes first, followed by those the source's history uses, without repeats:
// chosen A with a source recorded in B and A gives A, B. Without a chosen format the source's are
// not considered either.
std::vector<HashFormat> history_formats(const HistoryOptions& options, const SourceHistory& source) {
    std::vector<HashFormat> formats;
    if (!options.format) return formats;
    formats.push_back(*options.format);
    for (const HashFormat format : source.files.formats()) {
        if (std::find(formats.begin(), formats.end(), format) == formats.end()) formats.push_back(format);
    }
    return formats;
}

// Null stands for "no history wanted": the functions that read this member back test for an object
// and do nothing otherwise.
Json history_member(const HistoryOptions& options) {
    if (!options.format) return nullptr;
    return Json{{"format", reports::format_name(*options.format)},
                {"author", options.author},
                {"location", options.location},
                {"generations", Json::object()}};
}

std::vector<HashFormat> history_formats(const Json& head) {
    const auto member = head.find(HISTORY_MEMBER);
    if (member == head.end() || !member->is_object()) return {};
    const auto format = reports::format_named(member->value("format", ""));
    if (!format) return {};
    return {*format};
}

// Fills in only the root and whether a history is there, which is what carrying it needs. The
// recorded files stay empty, so this result cannot be used to compare hashes.
SourceHistory checked_source_history(const Json& head) {
    SourceHistory history;
    const auto member = head.find(HISTORY_MEMBER);
    if (member == head.end() || !member->is_object() || !member->value("carried", false)) return history;
    history.root = Path(head.value("source", ""));
    history.present = reports::has_history(history.root);
    return history;
}

// What remove_if returns is taken off the total, so that total_bytes keeps matching the files that
// remain.
void drop_history_folder(ScanResult& scanned) {
    scanned.total_bytes -= scanned.files.remove_if([](const SourceFile& file) { return in_history_folder(file.relative); });
    std::erase_if(scanned.directories, in_history_folder);
}

// With no hashes the outcome is left as it was, keeping any it already holds; otherwise the whole
// member is replaced.
void record_content_hashes(Json& outcome, const ContentTexts& hashes) {
    if (hashes.empty()) return;
    Json texts = Json::object();
    for (const auto& [format, text] : hashes) texts[std::string(reports::format_name(format))] = text;
    outcome[CONTENT_HASHES_MEMBER] = std::move(texts);
}

// Sets a verdict only when the source's history records this path in a format that was also read
// now. Otherwise the row has no verdict at all; a difference is marked and warned about, but does
// not stop the copy here.
void record_source_hashes(BackupEngine& engine, const SourceHistory& source, Json& row, const ContentTexts& hashes) {
    record_content_hashes(row, hashes);
    const std::string relative = row.value("relative", "");
    const auto found = source.files.find(relative);
    if (!source.present || !found) return;
    const auto read = std::find_if(hashes.begin(), hashes.end(),
                                   [&](const auto& hash) { return hash.first == found->format; });
    if (read == hashes.end()) return;
    const bool same = read->second == found->text;
    row[SOURCE_HISTORY_MEMBER] = same ? reports::ACTION_VERIFIED : reports::ACTION_FAILED;
    if (!same) {
        engine.emit("warning", {{"text", "Arquivo da origem difere do seu histórico ASC MHL: " + relative}});
    }
}

// Goes through the rows once to find the folders that are complete, then once more for each of
// those to write its generation, so `files` must give the same rows every time.
void write_histories(BackupEngine& engine, Json& head, const core::Rows& files, std::string_view process,
                     const SourceHistory& source, const std::vector<std::string>& directories) {
    const auto member = head.find(HISTORY_MEMBER);
    if (member == head.end() || !member->is_object()) return;
    const auto format = reports::format_named(member->value("format", ""));
    if (!format) return;
    Json& generations = (*member)["generations"];
    if (!generations.is_object()) generations = Json::object();
    const std::string job_id = head.value("job_id", "");
    const std::string format_name(reports::format_name(*format));

    // The folders without a generation of this job, and whether every copy in each is verified.
    std::map<std::string, bool> complete;
    // Skipping folders already listed under generations keeps a second call on the same report
    // from adding another generation there.
    for (const auto& key : head.value("prepared_destinations", Json::array())) {
        if (key.is_string() && !generations.contains(key.get<std::string>())) complete[key.get<std::string>()] = true;
    }
    if (complete.empty()) return;
    // Names XML cannot carry stay out of the history: no reader could find them by another name.
    std::set<std::string> left_out;
    // A set, so that a path found in several folders is warned about once.
    const auto listable = [&](const std::string& path) {
        if (reports::xml_representable(path)) return true;
        left_out.insert(path);
        return false;
    };
    // Compared with total_files below: 3 rows for a card of 5 files write no history in any
    // folder.
    std::size_t rows = 0;
    files([&](const Json& row) {
        ++rows;
        // One missing or unverified outcome rules the folder out for good; nothing sets the flag
        // back.
        for (auto& [key, verified_all] : complete) {
            const Json* outcome = outcome_in(row, key);
            if (outcome == nullptr || !verified(*outcome)) {
                verified_all = false;
            } else {
                listable(outcome->value("target", row.value("relative", "")));
            }
        }
    });
    // A run that stopped early has rows for part of the card only.
    if (rows != head.value("total_files", std::size_t{0})) return;
    for (const auto& path : left_out) {
        engine.emit("warning", {{"text", "Nome que o histórico ASC MHL não representa; arquivo fora dele: " + path}});
    }
    std::vector<std::string> folders;
    for (const auto& directory : directories) {
        if (!in_history_folder(directory) && reports::xml_representable(directory)) folders.push_back(directory);
    }

    for (const auto& [key, verified_all] : complete) {
        if (!verified_all) continue;
        const Path root(key);
        try {
            // Carried before the folder's history is read, so that the source's earlier records
            // are among those the copies are compared with. A folder that already has a history
            // keeps its own.
            if (source.present && !reports::has_history(root)) reports::carry_history(source.root, root, job_id);
            const reports::RecordedFiles recorded =
                reports::has_history(root) ? reports::recorded_files(reports::read_history(root), *format)
                                           : reports::RecordedFiles();
            const reports::GenerationHeader g =
                reports::new_generation(APP_NAME, process, member->value("author", ""), member->value("location", ""));
            const std::string& now = g.created;
            // The files go out as the rows come back, each leaving only its digests behind.
            reports::GenerationWriter writer(g);
            reports::TreeHasher tree(*format, folders);
            // The outcome is used without a null test because the first pass found a verified one
            // in every row for this folder.
            files([&](const Json& row) {
                const Json& outcome = *outcome_in(row, key);
                const std::string path = outcome.value("target", row.value("relative", ""));
                // Skipped before both the writer and the tree, so the folder hashes cover the same
                // files as the list.
                if (in_history_folder(path) || left_out.contains(path)) return;
                // Starts from the row's own hashes; one found in this copy's outcome takes
                // precedence for the chosen format.
                Json hashes = row.value(CONTENT_HASHES_MEMBER, Json::object());
                if (const std::string rechecked = hash_in(outcome, *format); !rechecked.empty()) {
                    hashes[format_name] = rechecked;
                }
                std::string text = hashes.value(format_name, "");
                if (text.empty()) {
                    // A copy found already in place was never read by this job for the history.
                    ContentTexts read;
                    engine.hash_file_for_history(root / path, read);
                    for (const auto& [f, t] : read) {
                        if (f == *format) text = t;
                    }
                }
                // A text that does not fit the format abandons this folder's generation, since the
                // tree cannot be hashed without the digest.
                const auto digest = reports::digest_bytes(*format, text);
                if (!digest) throw std::runtime_error("hash " + reports::format_label(*format) + " inválido: " + path);
                reports::HashedFile entry{path, row.value("size", std::uint64_t{0}),
                                         reports::modified_text(row.value("modified_ns", std::int64_t{0})), {}};
                std::string action = action_against(recorded, path, *format, text);
                // Nothing recorded to compare with: a check in place calls the hash verified,
                // while any other process calls it original.
                if (action.empty()) {
                    action = process == reports::PROCESS_IN_PLACE ? reports::ACTION_VERIFIED : reports::ACTION_ORIGINAL;
                }
                entry.hashes.push_back({*format, text, action, now});
                // The earlier stop's own format, when it is another, is checked and kept too.
                for (const auto& [other, other_text] : hashes.items()) {
                    const auto other_format = reports::format_named(other);
                    if (!other_format || *other_format == *format || !other_text.is_string()) continue;
                    const std::string other_action = action_against(recorded, path, *other_format, other_text);
                    if (!other_action.empty()) entry.hashes.push_back({*other_format, other_text, other_action, now});
                }
                // Puts the hashes in the order of the format values, whatever order the row held
                // them in.
                std::sort(entry.hashes.begin(), entry.hashes.end(),
                          [](const auto& a, const auto& b) { return a.format < b.format; });
                writer.add_file(entry);
                tree.add_file(path, *digest);
            });
            const reports::TreeHashes hashes = tree.finish();
            std::vector<reports::DirectoryEntry> listed;
            for (const auto& [path, pair] : hashes.folders) {
                listed.push_back({path, *format, reports::digest_text(*format, pair.content),
                                  reports::digest_text(*format, pair.structure)});
            }
            const reports::DirectoryEntry root_hash{"", *format, reports::digest_text(*format, hashes.root.content),
                                                    reports::digest_text(*format, hashes.root.structure)};
            // Written only now because the root hash, passed along with the file entries, is known
            // once the tree has seen every file.
            const auto written = reports::add_generation(
                root, now, [&](const reports::TextSink& sink) { writer.write(root_hash, listed, sink); }, job_id);
            // Recorded after add_generation returns, so a folder whose writing failed stays
            // unlisted and a later call can try it again.
            generations[key] = {{"generation", written.number},
                                {"file", written.file_name},
                                {"process", process},
                                {"root_content", root_hash.content},
                                {"root_structure", root_hash.structure}};
            engine.emit("history", {{"root", key}, {"generation", written.number}, {"format", format_name}});
        } catch (const core::BackupCancelled&) {
            // Caught ahead of the general handler, which would turn a cancellation into a warning
            // and go on to the next folder.
            throw;
        } catch (const std::exception& error) {
            engine.emit("warning", {{"text", "Histórico ASC MHL não foi gravado em " + key + ": " + error.what()}});
        }
    }
}

}  // namespace veldan::engine
