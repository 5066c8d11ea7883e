// Work that no longer needs the card: fanning the verified primary folder out to the
// additional destinations, and the final check that re-reads copies written without read-back.
#include "core/errors.hpp"
#include "engine/config.hpp"
#include "engine/report_state.hpp"
#include "reports/wording.hpp"
#include "workflow/job_history.hpp"
#include "workflow/manager.hpp"
#include "workflow/primary_damage.hpp"
#include "workflow/states.hpp"
#include "workflow/transitions.hpp"

namespace veldan::workflow {

namespace {

constexpr std::string_view INCOMPLETE_PRIMARY = "Manifesto da pasta principal está incompleto; distribuição bloqueada.";
constexpr std::string_view MASTER_SECTION = "master_report";
constexpr std::string_view DISTRIBUTION_SECTION = "distribution_report";
constexpr std::size_t SHA256_HEX_DIGITS = 64;

bool has_files(const core::Json& section) {
    return section.is_object() && section.contains("files") && !section["files"].is_null();
}

std::string text_or_empty(const core::Json& object, const char* key) {
    if (!object.is_object()) return {};
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// What the distribution copies, read from the primary report's rows in their order: each
// relative path in the primary folder (the renamed name when there was a conflict), and the hash
// taken from the card that its copies must match.
struct PrimaryFiles {
    core::TextList selected;
    engine::ExpectedHashes hashes;
    bool every_hash_usual = true;
};

PrimaryFiles primary_files(const StoredReport& primary, const std::string& key) {
    PrimaryFiles files;
    if (!has_files(*primary) || !primary->at("files").is_array()) return files;
    primary.rows()([&](const core::Json& row) {
        static const core::Json no_outcome = core::Json::object();
        const core::Json* outcome = &no_outcome;
        if (row.contains("destinations") && row["destinations"].is_object() && row["destinations"].contains(key)) {
            outcome = &row["destinations"][key];
        }
        auto name = text_or_empty(*outcome, "target");
        if (name.empty()) name = text_or_empty(row, "relative");
        const auto sha256 = text_or_empty(row, "sha256");
        files.every_hash_usual = files.every_hash_usual && sha256.size() == SHA256_HEX_DIGITS;
        files.selected.push_back(name);
        files.hashes.set(name, sha256);
    });
    return files;
}

}  // namespace

void WorkflowManager::_distribute(const std::string& id) {
    try {
        JobRecord job;
        {
            std::lock_guard guard(lock);
            job = _job(id);
        }
        // The state was read without the lock: a cancel or a shutdown may have come meanwhile.
        if (!_apply_from(id, Row::distribution_starts)) return;

        engine::BackupConfig cfg;
        cfg.destinations = {job.request.primary};
        const auto primary_root = _master_root(cfg, job.folder);
        const auto& primary = *job.master_report;
        std::string key = primary_root.string();
        if (primary.contains("prepared_destinations") && primary["prepared_destinations"].is_array() &&
            !primary["prepared_destinations"].empty()) {
            key = primary["prepared_destinations"][0].get<std::string>();
        }
        auto files = primary_files(job.master_report, key);
        // One row for every file of the request, no path named twice, and every hash whole.
        const bool complete = files.selected.size() == job.request.files.size() &&
                              files.hashes.size() == files.selected.size() && files.every_hash_usual;
        if (!complete) throw core::BackupInputError(std::string(INCOMPLETE_PRIMARY));

        cfg.source = primary_root.string();
        cfg.destinations = job.request.destinations;
        cfg.folder_name = job.folder;
        cfg.selected = std::move(files.selected);
        cfg.expected_hashes = std::move(files.hashes);
        cfg.deferred_check = job.request.destinations;
        cfg.rename_conflicts = job.request.rename_conflicts;
        cfg.allow_root = job.folder.empty();
        cfg.create_directories = job.request.directories.vector();
        cfg.fanout = true;
        cfg.history = history_options(job);
        const StoredReport report = _run_engine(id, std::move(cfg), std::string(PHASE_DISTRIBUTION), true);
        const engine::ReportState state = engine::report_state(*report);
        const auto keep_report = [&report](JobRecord& record) { record.distribution_report = report; };

        // Whatever else the run met, a primary copy that is not the card's any more is what the
        // operator must hear of: the card may be needed again.
        if (auto damaged = primary_failures(report); !damaged.empty()) {
            engine::BackupEngine writer(_callback(id, "DISTRIBUIÇÃO"));
            const StoredReport marked = fail_primary_copies(job.master_report, key, key, damaged, writer);
            for (const auto& failure : damaged) {
                db.event(id, LEVEL_ERROR, primary_failure_event(failure), failure.name, key,
                         core::Json{{"file", failure.name}, {"isolated_as", failure.isolated_as}});
            }
            _apply(id, Row::primary_damaged,
                   fill(transition(Row::primary_damaged).detail, {{"files", primary_failures_named(damaged)}}),
                   [&](JobRecord& record) {
                       record.distribution_report = report;
                       record.master_report = marked;
                   });
            return;
        }

        if (engine::copies_written(state)) {
            const bool pending = state == engine::ReportState::pending_check;
            bool recheck = false;
            {
                std::lock_guard guard(lock);
                recheck = std::exchange(_job(id).recheck, false);
            }
            if (pending && (job.request.final_check || recheck)) {
                // The check reads the report from the job's record.
                _update(id, keep_report);
                _final_check(id);
            } else {
                _apply(id, pending ? Row::distribution_check_postponed : Row::distribution_verified, keep_report);
            }
        } else {
            _apply(id,
                   state == engine::ReportState::cancelled ? Row::distribution_cancelled : Row::distribution_failed,
                   keep_report);
        }
    } catch (const std::exception& error) {
        _apply_from(id, Row::distribution_failure, error_detail(transition(Row::distribution_failure), error));
    }
}

std::vector<std::pair<std::string, std::optional<std::size_t>>> WorkflowManager::_reports_to_check(const JobRecord& job) {
    std::vector<std::pair<std::string, std::optional<std::size_t>>> found;
    for (const auto& [name, section] : {std::pair{MASTER_SECTION, &job.master_report},
                                        std::pair{DISTRIBUTION_SECTION, &job.distribution_report}}) {
        const core::Json& report = **section;
        if (has_files(report)) found.emplace_back(name, std::nullopt);
        if (report.is_object() && report.contains("reports") && report["reports"].is_array()) {
            for (std::size_t i = 0; i < report["reports"].size(); ++i) found.emplace_back(name, i);
        }
    }
    return found;
}

namespace {

StoredReport& section_of(JobRecord& job, const std::string& name) {
    return name == MASTER_SECTION ? job.master_report : job.distribution_report;
}

std::uint64_t final_check_count(const core::Json& report, const char* key) {
    if (!report.contains("final_check") || !report["final_check"].is_object()) return 0;
    const auto& summary = report["final_check"];
    return summary.contains(key) && summary[key].is_number() ? summary[key].get<std::uint64_t>() : 0;
}

}  // namespace

void WorkflowManager::_final_check(const std::string& id) {
    std::vector<std::pair<std::string, std::optional<std::size_t>>> places;
    // The sections to check, in the order of their places.
    std::vector<std::pair<std::string, StoredReport>> stored;
    bool direct = false;
    // From the queue the state was read without the lock; after a distribution the check runs
    // at once, from that distribution's own state.
    Row start = Row::check_starts;
    {
        std::lock_guard guard(lock);
        auto& job = _job(id);
        if (leaves(transition(Row::distribution_check_at_once), job.state)) start = Row::distribution_check_at_once;
        direct = job.request.mode == MODE_DIRECT;
        places = _reports_to_check(job);
        for (const auto& place : places) {
            if (stored.empty() || stored.back().first != place.first) {
                stored.emplace_back(place.first, section_of(job, place.first));
            }
        }
    }
    if (!_apply_from(id, start)) return;

    // One section at a time is checked as its rows are read back from where they wait, and
    // stored again, without the lock: page calls must not wait for a large report.
    std::vector<std::pair<std::string, StoredReport>> checked_sections;
    std::uint64_t failed = 0;
    std::uint64_t checked = 0;
    try {
        for (const auto& [name, report] : stored) {
            std::vector<StoredReport> parts;
            for (const auto& [place, index] : places) {
                if (place != name) continue;
                const core::Json& head = index ? report->at("reports").at(*index) : *report;
                GatedEngine engine(_callback(id, "CHECAGEM"), gate, true);
                const Registration registered(*this, id, &engine);
                const engine::BackupReport result =
                    engine.verify_report(head, {report.rows(index, "files"), report.rows(index, "inventory")});
                failed += final_check_count(result.head, "failed");
                checked += final_check_count(result.head, "checked");
                parts.emplace_back(result);
            }
            if (has_files(*report)) {
                checked_sections.emplace_back(name, parts.front());
                continue;
            }
            engine::ReportState state = engine::report_state(*report);
            if (direct && name == MASTER_SECTION) {
                const bool all_verified = std::all_of(parts.begin(), parts.end(), [](const StoredReport& one) {
                    return engine::report_state(*one) == engine::ReportState::verified;
                });
                state = all_verified ? engine::ReportState::verified : engine::ReportState::failed;
            }
            checked_sections.emplace_back(name, StoredReport::set(state, parts));
        }
    } catch (const core::BackupCancelled&) {
        _apply(id, Row::check_cancelled);
        return;
    } catch (const std::exception& error) {
        _apply(id, Row::check_failure, error_detail(transition(Row::check_failure), error));
        return;
    }

    // A section is replaced whole, never changed in place: copies of the record share it.
    const auto keep_checked = [&checked_sections](JobRecord& job) {
        for (const auto& [name, section] : checked_sections) section_of(job, name) = section;
    };
    try {
        if (failed > 0) {
            _apply(id, Row::check_found_failures,
                   fill(transition(Row::check_found_failures).detail,
                        {{"failed", reports::counted(failed, "cópia", "cópias")}}),
                   keep_checked);
            return;
        }
        db.event(id, LEVEL_HASH,
                 fill(transition(Row::check_passed).hash_event,
                      {{"checked", reports::counted(checked, "cópia conferida", "cópias conferidas")}}));
        _apply(id, Row::check_passed, keep_checked);
    } catch (const UnstoredChange& error) {
        // The checked reports could not be stored: the job says so and waits for the operator,
        // instead of checking every copy again at each start. The failure itself stays known
        // when even this cannot be stored.
        _apply(id, Row::check_failure, error_detail(transition(Row::check_failure), error));
    }
}

}  // namespace veldan::workflow
