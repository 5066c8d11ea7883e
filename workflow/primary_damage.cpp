#include "workflow/primary_damage.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "engine/config.hpp"
#include "engine/report.hpp"
#include "engine/row_file.hpp"
#include "reports/wording.hpp"
#include "workflow/transitions.hpp"

namespace veldan::workflow {

using core::Json;

namespace {

// The failed attempts of one copy, joined in its error.
constexpr std::string_view ATTEMPT_SEPARATOR = " | ";
// The name the final check gives a divergent copy it moves aside, after the run's job id.
constexpr std::string_view ISOLATED_SUFFIX = ".veldan-divergente-";

constexpr std::string_view MISMATCH_EVENT = "A cópia principal de {file} não confere mais com o SHA-256 do cartão.";
constexpr std::string_view ISOLATED_EVENT = " Ela foi isolada como {isolated} para ser copiada de novo do cartão.";
constexpr std::string_view UNREADABLE_EVENT = "A cópia principal de {file} não pôde ser lida na distribuição: {reason}";
constexpr std::string_view MISMATCH_ERROR = "Distribuição: a cópia principal não confere mais com o SHA-256 do cartão";
constexpr std::string_view ISOLATED_ERROR = "; cópia isolada para nova tentativa";
constexpr std::string_view UNREADABLE_ERROR = "Distribuição: a cópia principal não pôde ser lida: ";
constexpr std::string_view MORE_FILES = "{file} e de mais {more}";

bool source_failure(const Json& outcome) {
    return outcome.size() == 2 && core::string_member(outcome, "status") == engine::STATUS_ERROR &&
           core::string_member(outcome, "error").starts_with(engine::SOURCE_FAILURE);
}

// Every attempt of the copy read `source` and got other bytes than the card's: its error is
// the engine's words for that, once per attempt. Read in order rather than split, since a path
// may itself hold the separator.
bool every_attempt_mismatched(const Json& outcome, const std::string& source) {
    if (core::string_member(outcome, "status") != engine::STATUS_ERROR) return false;
    const std::string error = core::string_member(outcome, "error");
    const std::string attempt = std::string(engine::SOURCE_MISMATCH) + source;
    for (std::size_t at = 0;;) {
        if (error.compare(at, attempt.size(), attempt) != 0) return false;
        at += attempt.size();
        if (at == error.size()) return true;
        if (error.compare(at, ATTEMPT_SEPARATOR.size(), ATTEMPT_SEPARATOR) != 0) return false;
        at += ATTEMPT_SEPARATOR.size();
    }
}

// The primary copy as the row shows it failed; nothing when a backup folder has no outcome
// for the file, got its copy, or failed for a reason of its own.
std::optional<PrimaryFailure> failure_of(const Json& row, const std::vector<std::string>& roots,
                                         const std::filesystem::path& source) {
    const auto outcomes = row.find("destinations");
    if (roots.empty() || outcomes == row.end() || !outcomes->is_object()) return std::nullopt;
    PrimaryFailure failure{core::string_member(row, "relative"), true, {}, {}};
    const std::string source_file = core::fs::native(source / failure.name);
    for (const auto& root : roots) {
        const auto outcome = outcomes->find(root);
        if (outcome == outcomes->end()) return std::nullopt;
        if (source_failure(*outcome)) {
            failure.mismatch = false;
            if (failure.reason.empty()) failure.reason = core::string_member(*outcome, "error");
        } else if (!every_attempt_mismatched(*outcome, source_file)) {
            return std::nullopt;
        }
    }
    return failure;
}

// The copy `name` in `root`, reached without following a link on the way; nothing when the
// name could leave the folder.
std::optional<std::filesystem::path> copy_in(const std::filesystem::path& root, const std::string& name) {
    const auto segments = engine::split_relative(name);
    if (name.starts_with("/") || name.find('\0') != std::string::npos || segments.empty() ||
        std::find(segments.begin(), segments.end(), "..") != segments.end()) {
        return std::nullopt;
    }
    std::filesystem::path path = root;
    for (const auto& segment : segments) {
        if (core::fs::is_link(path)) return std::nullopt;
        path /= segment;
    }
    return path;
}

// Moves the copy aside without replacing anything; the new name relative to `root`, or empty
// when it stays where it is.
std::string isolate(const std::filesystem::path& root, const std::string& name, const std::string& job_id) {
    try {
        const auto copy = copy_in(root, name);
        if (!copy || core::fs::is_link(*copy)) return {};
        const std::filesystem::path aside =
            copy->parent_path() /
            core::name_with_suffix(copy->filename().string(), std::string(ISOLATED_SUFFIX) + job_id);
        if (core::fs::exists_no_follow(aside)) return {};
        core::fs::rename_no_replace(*copy, aside);
        return aside.lexically_relative(root).generic_string();
    } catch (const std::system_error&) {
        // A copy that cannot be moved stays failed in the report all the same.
        return {};
    }
}

// What the primary report says of a failed copy.
std::string outcome_error(const PrimaryFailure& failure) {
    if (!failure.mismatch) return std::string(UNREADABLE_ERROR) + failure.reason;
    return std::string(MISMATCH_ERROR) + std::string(failure.isolated_as.empty() ? "" : ISOLATED_ERROR);
}

// The copy of a row as the primary report records it: its renamed name when it has one.
std::string name_in_primary(const Json& row, const std::string& key) {
    const auto outcomes = row.find("destinations");
    if (outcomes != row.end() && outcomes->is_object()) {
        const auto outcome = outcomes->find(key);
        if (outcome != outcomes->end()) {
            std::string target = core::string_member(*outcome, "target");
            if (!target.empty()) return target;
        }
    }
    return core::string_member(row, "relative");
}

}  // namespace

std::vector<PrimaryFailure> primary_failures(const StoredReport& distribution) {
    std::vector<PrimaryFailure> found;
    std::vector<std::string> roots;
    const auto prepared = distribution->find("prepared_destinations");
    if (prepared != distribution->end() && prepared->is_array()) {
        for (const auto& root : *prepared) {
            if (root.is_string()) roots.push_back(root.get<std::string>());
        }
    }
    const std::filesystem::path source = core::string_member(*distribution, "source");
    if (roots.empty() || source.empty()) return found;
    distribution.rows()([&](const Json& row) {
        if (auto failure = failure_of(row, roots, source)) found.push_back(std::move(*failure));
    });
    return found;
}

StoredReport fail_primary_copies(const StoredReport& primary, const std::string& key,
                                 const std::filesystem::path& primary_root, std::vector<PrimaryFailure>& failures,
                                 engine::BackupEngine& writer) {
    const std::string job_id = core::string_member(*primary, "job_id");
    std::map<std::string, PrimaryFailure*> by_name;
    for (auto& failure : failures) {
        if (failure.mismatch) failure.isolated_as = isolate(primary_root, failure.name, job_id);
        by_name.emplace(failure.name, &failure);
    }

    // The rows wait on disk beside the run's, as a final check's do.
    std::filesystem::path folder;
    try {
        folder = writer._report_dir();
    } catch (const std::exception&) {
        // Without a reports folder the rows wait in memory.
    }
    engine::BackupReport marked{*primary, std::make_shared<engine::RowFile>(folder),
                                std::make_shared<engine::RowFile>(folder)};
    std::int64_t verified = 0, pending = 0, failed = 0;
    primary.rows()([&](const Json& read) {
        Json row = read;
        const auto failure = by_name.find(name_in_primary(row, key));
        if (failure != by_name.end() && row.contains("destinations") && row["destinations"].is_object()) {
            const PrimaryFailure& copy = *failure->second;
            Json& outcome = row["destinations"][key];
            outcome["status"] = engine::STATUS_ERROR;
            outcome["error"] = outcome_error(copy);
            outcome["verified_sha256"] = "";
            outcome["pending_check"] = false;
        }
        if (row.contains("destinations") && row["destinations"].is_object()) {
            for (const auto& [root, outcome] : row["destinations"].items()) {
                const reports::CopyOutcome copy(outcome);
                if (copy.failed()) {
                    ++failed;
                } else if (copy.verified()) {
                    ++verified;
                } else if (copy.pending()) {
                    ++pending;
                }
            }
        }
        marked.files->append(row);
    });
    primary.rows(std::nullopt, "inventory")([&](const Json& row) { marked.inventory->append(row); });

    Json& summary = marked.head["summary"];
    if (!summary.is_object()) summary = Json::object();
    summary["verified_copies"] = verified;
    summary["pending_check"] = pending;
    summary["failed_copies"] = failed;
    if (failed > 0) marked.head["state"] = engine::STATE_FAILED;
    writer.persist(marked.head, marked.rows());
    return StoredReport(marked);
}

std::string primary_failure_event(const PrimaryFailure& failure) {
    if (!failure.mismatch) return fill(UNREADABLE_EVENT, {{"file", failure.name}, {"reason", failure.reason}});
    std::string event = fill(MISMATCH_EVENT, {{"file", failure.name}});
    if (!failure.isolated_as.empty()) event += fill(ISOLATED_EVENT, {{"isolated", failure.isolated_as}});
    return event;
}

std::string primary_failures_named(const std::vector<PrimaryFailure>& failures) {
    if (failures.empty()) return {};
    if (failures.size() == 1) return failures.front().name;
    return fill(MORE_FILES, {{"file", failures.front().name}, {"more", reports::counted(failures.size() - 1, "arquivo", "arquivos")}});
}

}  // namespace veldan::workflow
