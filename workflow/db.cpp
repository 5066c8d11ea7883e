#include "workflow/db.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "workflow/db_lists.hpp"
#include "workflow/states.hpp"

namespace veldan::workflow {

using core::Json;

namespace {

constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS operations ("
    "id TEXT PRIMARY KEY, "
    "created TEXT NOT NULL, "
    "updated TEXT NOT NULL, "
    "state TEXT NOT NULL, "
    "stage TEXT NOT NULL, "
    "detail TEXT NOT NULL, "
    "request_json TEXT NOT NULL, "
    "folder TEXT NOT NULL, "
    "progress_json TEXT NOT NULL, "
    "master_report TEXT NOT NULL DEFAULT '', "
    "distribution_report TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS events ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "operation_id TEXT NOT NULL, "
    "at TEXT NOT NULL, "
    "level TEXT NOT NULL, "
    "message TEXT NOT NULL, "
    "file TEXT NOT NULL DEFAULT '', "
    "destination TEXT NOT NULL DEFAULT '', "
    "payload_json TEXT NOT NULL DEFAULT '{}');"
    "CREATE INDEX IF NOT EXISTS ix_veldan_event_op ON events(operation_id, id);"
    // Added later than the two tables above: a database made before it gains it, empty, when it
    // is next opened, and a job stored then simply has no engine run on record.
    "CREATE TABLE IF NOT EXISTS engine_runs ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "operation_id TEXT NOT NULL, "
    "run_id TEXT NOT NULL, "
    "phase TEXT NOT NULL, "
    "at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS ix_veldan_engine_run_op ON engine_runs(operation_id, id);"
    // Added later still, the same way: a job without a row was never audited.
    "CREATE TABLE IF NOT EXISTS audits ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "operation_id TEXT NOT NULL, "
    "at TEXT NOT NULL, "
    "checked INTEGER NOT NULL, "
    "failed INTEGER NOT NULL);";

constexpr std::string_view RECORD_ENGINE_RUN =
    "INSERT INTO engine_runs (operation_id, run_id, phase, at) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view RECORD_AUDIT =
    "INSERT INTO audits (operation_id, at, checked, failed) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view SELECT_LATEST_AUDITS =
    "SELECT operation_id, checked, failed FROM audits WHERE id IN (SELECT MAX(id) FROM audits GROUP BY operation_id)";
constexpr std::string_view SELECT_ENGINE_RUNS =
    "SELECT run_id FROM engine_runs WHERE operation_id = ?1 AND phase = ?2 ORDER BY id ASC";

// An upsert rather than INSERT OR REPLACE: the row keeps its rowid, so the rowid stays the
// order in which jobs were first saved and breaks ties between jobs created in one second.
constexpr std::string_view SAVE =
    "INSERT INTO operations (id, created, updated, state, stage, detail, request_json, folder, progress_json, "
    "master_report, distribution_report) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
    "ON CONFLICT(id) DO UPDATE SET created = excluded.created, updated = excluded.updated, state = excluded.state, "
    "stage = excluded.stage, detail = excluded.detail, request_json = excluded.request_json, "
    "folder = excluded.folder, progress_json = excluded.progress_json, master_report = excluded.master_report, "
    "distribution_report = excluded.distribution_report";

// A change of a stored record writes its small columns and those of its large ones that
// changed: a large card's request and reports are tens of megabytes of text each. Whether the
// row was there comes from the count of changed rows: a RETURNING clause would make SQLite
// read every old column and hold the whole new row once more.
std::string update_sql(bool request, bool master, bool distribution) {
    std::string sql = "UPDATE operations SET created = ?2, updated = ?3, state = ?4, stage = ?5, detail = ?6, "
                      "folder = ?7, progress_json = ?8";
    if (request) sql += ", request_json = ?9";
    if (master) sql += ", master_report = ?10";
    if (distribution) sql += ", distribution_report = ?11";
    return sql + " WHERE id = ?1";
}

// The order first, then each row by its id: sorting whole rows would hold every report of every
// job in memory at once.
constexpr std::string_view LOAD_ORDER = "SELECT id FROM operations ORDER BY created ASC, rowid ASC";
constexpr std::string_view LOAD =
    "SELECT id, created, updated, state, stage, detail, request_json, folder, progress_json, rowid "
    "FROM operations WHERE id = ?1";
// Only for a report column whose value is neither text nor blob, which SQLite cannot read in pieces.
constexpr std::string_view LOAD_REPORTS = "SELECT master_report, distribution_report FROM operations WHERE rowid = ?1";

// The sections whose lists go to the table of pieces, named as their columns.
constexpr std::string_view REQUEST_SECTION = "request_json";
constexpr std::string_view MASTER_SECTION = "master_report";
constexpr std::string_view DISTRIBUTION_SECTION = "distribution_report";
constexpr std::array<const char*, 3> REQUEST_LISTS = {"files", "directories", "source_snapshot"};

// The newest events first to apply the limit, then turned back to insertion order.
constexpr std::string_view SELECT_EVENTS =
    "SELECT at, level, message, file, destination, payload_json FROM ("
    "SELECT id, at, level, message, file, destination, payload_json FROM events "
    "WHERE operation_id = ?1 AND (?2 = '' OR level = ?2) ORDER BY id DESC LIMIT ?3"
    ") ORDER BY id ASC";

// Request, reports and payloads keep accented names readable in the file; progress is
// escaped to ASCII.
std::string column_json(const Json& value) { return core::json_compact(value); }

// The six columns that both ways of saving a job write first.
Statement& bind_state(Statement& statement, const JobRecord& job) {
    return statement.bind(1, job.id)
        .bind(2, job.created)
        .bind(3, job.updated)
        .bind(4, state_name(job.state))
        .bind(5, job.stage)
        .bind(6, job.detail);
}

// A report column read where it lies, a piece at a time: one an earlier version stored whole
// is tens of megabytes for a large card.
StoredReport load_report(Session& db, int column, std::int64_t rowid) {
    const char* name = column == 0 ? "master_report" : "distribution_report";
    std::optional<ValueReader> value;
    try {
        value.emplace(db, "operations", name, rowid);
    } catch (const DatabaseError&) {
        auto& select = db.statement(LOAD_REPORTS);
        select.bind(1, rowid);
        return select.step() ? StoredReport::from_text(select.view(column)) : StoredReport();
    }
    return StoredReport::from_pieces(value->size(), [&](const auto& sink) { value->read(sink); });
}

// A report column that holds the section without its lists, which wait in pieces.
StoredReport load_stored_report(Session& db, int column, std::int64_t rowid, const StoredSection& section,
                                std::shared_ptr<const SectionPieces> pieces) {
    auto& select = db.statement(LOAD_REPORTS);
    select.bind(1, rowid);
    Json head = select.step() ? core::json_parse(select.text(column)) : Json::object();
    return StoredReport::in_database(std::move(head), section.counts.get<std::vector<FolderCounts>>(),
                                     std::move(pieces));
}

bool same_request(const StoredRequest& a, const StoredRequest& b) {
    return a.files.same_as(b.files) && a.directories.same_as(b.directories) &&
           a.source_snapshot.same_as(b.source_snapshot) && request_head(a) == request_head(b);
}

void take_request_lists(StoredRequest& request, const std::shared_ptr<const SectionPieces>& pieces) {
    request.files = StoredList<std::string>(pieces, "files");
    request.directories = StoredList<std::string>(pieces, "directories");
    request.source_snapshot = StoredList<SnapshotEntry>(pieces, "source_snapshot");
}

}  // namespace

void to_json(Json& json, const OperationEvent& event) {
    json = Json{{"at", event.at},
                {"level", event.level},
                {"message", event.message},
                {"file", event.file},
                {"destination", event.destination},
                {"payload", event.payload}};
}

WorkflowDB::WorkflowDB(std::filesystem::path root) : root_(std::move(root)), path_(root_ / DATABASE_NAME) {
    std::filesystem::create_directories(root_);
    {
        Connection db(path_);
        db.execute(SCHEMA);
        db.execute(LIST_SCHEMA);
        db.commit();
    }
    writer_ = std::make_unique<EventWriter>(path_);
}

WorkflowDB::~WorkflowDB() {
    try {
        reclaim();
    } catch (const std::exception&) {
        // The pieces stay behind; the next save of their section removes them.
    }
}

void WorkflowDB::save(const JobRecord& job, const JobRecord* stored) const {
    JobRecord copy = job;
    save(copy, stored);
}

WrittenLists WorkflowDB::write_request_lists(const JobRecord& job) const {
    const StoredRequest& request = job.request;
    // Queueing takes both from one scan: the files are the snapshot's names, stored once.
    const bool names_of_snapshot =
        request.files.size() == request.source_snapshot.size() &&
        std::equal(request.files.begin(), request.files.end(), request.source_snapshot.begin(),
                   [](const std::string& file, const SnapshotEntry& entry) { return file == entry.relative; });
    std::vector<ListSize> declared;
    for (const char* list : REQUEST_LISTS) declared.push_back(ListSize{SECTION_ITSELF, list, 0});
    WrittenLists written =
        write_lists(*writer_, job.id, std::string(REQUEST_SECTION), std::move(declared), [&](const ListSink& sink) {
            if (!names_of_snapshot) {
                for (const auto& file : request.files) sink(SECTION_ITSELF, "files", Json(file));
            }
            for (const auto& directory : request.directories) sink(SECTION_ITSELF, "directories", Json(directory));
            for (const auto& entry : request.source_snapshot) sink(SECTION_ITSELF, "source_snapshot", Json(entry));
        });
    if (names_of_snapshot) {
        for (auto& size : written.lists) {
            if (size.list == "files") size = ListSize{SECTION_ITSELF, "files", request.files.size(), "source_snapshot"};
        }
    }
    return written;
}

WrittenLists WorkflowDB::write_report_lists(const std::string& job_id, std::string_view section,
                                            const StoredReport& report, const StoredReport* before) const {
    std::vector<ListSize> declared;
    for (const auto& [place, list] : report.lists()) declared.push_back(ListSize{report_number(place), list, 0});
    // A section stored in this database before keeps the lists the new one did not change: a
    // final check rewrites the primary report with every row as it was.
    const SectionPieces* stored = before ? before->pieces() : nullptr;
    if (stored && stored->place().database != path_) stored = nullptr;
    return write_lists(
        *writer_, job_id, std::string(section), std::move(declared),
        [&](const ListSink& sink) {
            report.walk_rows([&](std::optional<std::size_t> place, const std::string& list, const Json& row) {
                sink(report_number(place), list, row);
            });
        },
        stored);
}

void WorkflowDB::save(JobRecord& job, const JobRecord* stored) const {
    reclaim();
    const bool known = stored && stored->id == job.id;
    // The lists go in first, unseen until the row's transaction makes them their sections'.
    NewLists lists;
    bool saved = false;
    try {
        if (!known || !same_request(stored->request, job.request)) lists.request = write_request_lists(job);
        if (!known || !stored->master_report.same_as(job.master_report)) {
            lists.master = write_report_lists(job.id, MASTER_SECTION, job.master_report,
                                              known ? &stored->master_report : nullptr);
        }
        if (!known || !stored->distribution_report.same_as(job.distribution_report)) {
            lists.distribution = write_report_lists(job.id, DISTRIBUTION_SECTION, job.distribution_report,
                                                    known ? &stored->distribution_report : nullptr);
        }
        saved = save_row(job, known, lists);
    } catch (...) {
        drop_unsaved(job.id, lists);
        throw;
    }
    if (!saved) {
        drop_unsaved(job.id, lists);
        return save(job, nullptr);
    }
    // From now on the record reads its lists where they are stored.
    const auto pieces = [&](std::string_view section, const WrittenLists& written) {
        return std::make_shared<const SectionPieces>(
            SectionPlace{path_, job.id, std::string(section), written.generation}, written.lists);
    };
    if (lists.request) take_request_lists(job.request, pieces(REQUEST_SECTION, *lists.request));
    if (lists.master) {
        job.master_report = StoredReport::in_database(*job.master_report, job.master_report.counts(),
                                                      pieces(MASTER_SECTION, *lists.master));
    }
    if (lists.distribution) {
        job.distribution_report = StoredReport::in_database(*job.distribution_report, job.distribution_report.counts(),
                                                            pieces(DISTRIBUTION_SECTION, *lists.distribution));
    }
}

bool WorkflowDB::save_row(const JobRecord& job, bool known, const NewLists& lists) const {
    const std::string progress = core::json_compact(Json(job.progress), true);
    const std::string request = column_json(request_head(job.request));
    const std::string master = column_json(*job.master_report);
    const std::string distribution = column_json(*job.distribution_report);
    bool saved = false;
    writer_->run(Sync::full, [&](Session& db) {
        if (known) {
            auto& update = db.statement(update_sql(lists.request.has_value(), lists.master.has_value(),
                                                   lists.distribution.has_value()));
            bind_state(update, job).bind(7, job.folder).bind(8, progress);
            if (lists.request) update.bind(9, request);
            if (lists.master) update.bind(10, master);
            if (lists.distribution) update.bind(11, distribution);
            update.step();
            saved = db.changes() > 0;
            // A record that was never stored has no row to update: it is stored whole.
            if (!saved) return;
        } else {
            bind_state(db.statement(SAVE), job)
                .bind(7, request)
                .bind(8, job.folder)
                .bind(9, progress)
                .bind(10, master)
                .bind(11, distribution)
                .step();
            saved = true;
        }
        const auto point = [&](std::string_view section, const std::optional<WrittenLists>& written,
                               const Json& counts) {
            if (!written) return;
            const std::string name(section);
            for (Leftover& leftover : point_section(db, job.id, name, *written, counts)) {
                const SectionPlace old{path_, job.id, name, leftover.generation};
                if (SectionPieces::in_use(old, leftover.keep)) {
                    std::lock_guard guard(reclaim_mutex_);
                    left_behind_.push_back({old, std::move(leftover.keep)});
                } else {
                    drop_generation(db, job.id, name, leftover.generation, leftover.keep);
                }
            }
        };
        point(REQUEST_SECTION, lists.request, Json::array());
        point(MASTER_SECTION, lists.master, Json(job.master_report.counts()));
        point(DISTRIBUTION_SECTION, lists.distribution, Json(job.distribution_report.counts()));
    });
    return saved;
}

void WorkflowDB::drop_unsaved(const std::string& job_id, const NewLists& lists) const {
    // The pieces of a save that did not go through are nobody's: on a full disk they would take
    // the room that storing the job's state needs.
    try {
        writer_->run(Sync::normal, [&](Session& db) {
            for (const auto& [section, written] : {std::pair{REQUEST_SECTION, &lists.request},
                                                   std::pair{MASTER_SECTION, &lists.master},
                                                   std::pair{DISTRIBUTION_SECTION, &lists.distribution}}) {
                if (*written) drop_generation(db, job_id, std::string(section), (*written)->generation);
            }
        });
    } catch (const std::exception&) {
        // The next save of these sections removes them with every generation they do not use.
    }
}

void WorkflowDB::reclaim() const {
    std::vector<LeftBehind> unused;
    {
        std::lock_guard guard(reclaim_mutex_);
        const auto free = std::partition(left_behind_.begin(), left_behind_.end(),
                                         [](const LeftBehind& left) { return SectionPieces::in_use(left.place, left.keep); });
        unused.assign(free, left_behind_.end());
        left_behind_.erase(free, left_behind_.end());
    }
    if (unused.empty()) return;
    try {
        writer_->run(Sync::normal, [&](Session& db) {
            for (const auto& [place, keep] : unused) {
                drop_generation(db, place.job_id, place.section, place.generation, keep);
            }
        });
    } catch (...) {
        std::lock_guard guard(reclaim_mutex_);
        left_behind_.insert(left_behind_.end(), unused.begin(), unused.end());
        throw;
    }
}

std::vector<JobRecord> WorkflowDB::load() const {
    std::vector<JobRecord> jobs;
    writer_->run(Sync::normal, [&](Session& db) {
        std::vector<std::string> ids;
        auto& order = db.statement(LOAD_ORDER);
        while (order.step()) ids.push_back(order.text(0));
        for (const auto& id : ids) {
            auto& select = db.statement(LOAD);
            select.bind(1, id);
            if (!select.step()) continue;
            JobRecord job;
            job.id = select.text(0);
            const auto sections = stored_sections(db, job.id);
            const auto pieces_of = [&](std::string_view name) -> std::shared_ptr<const SectionPieces> {
                const auto found = sections.find(std::string(name));
                if (found == sections.end()) return nullptr;
                return std::make_shared<const SectionPieces>(
                    SectionPlace{path_, job.id, found->first, found->second.generation}, found->second.lists);
            };
            job.created = select.text(1);
            job.updated = select.text(2);
            job.state = stored_state(select.text(3));
            job.stage = select.text(4);
            job.detail = select.text(5);
            core::json_parse(select.text(6)).get_to(job.request);
            if (const auto pieces = pieces_of(REQUEST_SECTION)) take_request_lists(job.request, pieces);
            job.folder = select.text(7);
            core::json_parse(select.text(8)).get_to(job.progress);
            const std::int64_t rowid = select.integer(9);
            int column = 0;
            for (auto* report : {&job.master_report, &job.distribution_report}) {
                const std::string_view name = column == 0 ? MASTER_SECTION : DISTRIBUTION_SECTION;
                const auto pieces = pieces_of(name);
                *report = pieces ? load_stored_report(db, column, rowid, sections.at(std::string(name)), pieces)
                                 : load_report(db, column, rowid);
                ++column;
            }
            jobs.push_back(std::move(job));
        }
    });
    return jobs;
}

void WorkflowDB::event(std::string_view job_id, std::string_view level, std::string_view message,
                       std::string_view file, std::string_view destination, const Json& payload) const {
    writer_->append(PendingEvent{std::string(job_id), stamp(), std::string(level), std::string(message),
                                 std::string(file), std::string(destination),
                                 column_json(payload.is_null() ? Json::object() : payload)});
}

std::vector<OperationEvent> WorkflowDB::events(std::string_view job_id, int limit, std::string_view level) const {
    const std::string_view filter = level == ALL_LEVELS ? std::string_view{} : level;
    const int clamped = std::clamp(limit, 1, MAX_EVENT_LIMIT);
    std::vector<OperationEvent> found;
    writer_->run(Sync::normal, [&](Session& db) {
        auto& select = db.statement(SELECT_EVENTS);
        select.bind(1, job_id).bind(2, filter).bind(3, static_cast<std::int64_t>(clamped));
        while (select.step()) {
            found.push_back(OperationEvent{select.text(0), select.text(1), select.text(2), select.text(3),
                                           select.text(4), core::json_parse(select.text(5))});
        }
    });
    return found;
}

void WorkflowDB::engine_run(std::string_view job_id, std::string_view run_id, std::string_view phase) const {
    writer_->run(Sync::full, [&](Session& db) {
        db.statement(RECORD_ENGINE_RUN).bind(1, job_id).bind(2, run_id).bind(3, phase).bind(4, stamp()).step();
    });
}

std::vector<std::string> WorkflowDB::engine_runs(std::string_view job_id, std::string_view phase) const {
    std::vector<std::string> runs;
    writer_->run(Sync::normal, [&](Session& db) {
        auto& select = db.statement(SELECT_ENGINE_RUNS);
        select.bind(1, job_id).bind(2, phase);
        while (select.step()) runs.push_back(select.text(0));
    });
    return runs;
}

void WorkflowDB::audit(std::string_view job_id, const AuditOutcome& outcome) const {
    writer_->run(Sync::full, [&](Session& db) {
        db.statement(RECORD_AUDIT)
            .bind(1, job_id)
            .bind(2, stamp())
            .bind(3, static_cast<std::int64_t>(outcome.checked))
            .bind(4, static_cast<std::int64_t>(outcome.failed))
            .step();
    });
}

std::map<std::string, AuditOutcome> WorkflowDB::latest_audits() const {
    std::map<std::string, AuditOutcome> audits;
    writer_->run(Sync::normal, [&](Session& db) {
        auto& select = db.statement(SELECT_LATEST_AUDITS);
        while (select.step()) {
            audits[select.text(0)] = AuditOutcome{static_cast<std::uint64_t>(select.integer(1)),
                                                  static_cast<std::uint64_t>(select.integer(2))};
        }
    });
    return audits;
}

void WorkflowDB::flush() const { writer_->flush(); }

}  // namespace veldan::workflow
