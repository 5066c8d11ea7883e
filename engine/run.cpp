#include <algorithm>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "engine/copy_ahead.hpp"
#include "engine/copy_cause.hpp"
#include "engine/engine.hpp"
#include "engine/histories.hpp"
#include "engine/paths.hpp"
#include "engine/run_progress.hpp"
#include "engine/space.hpp"

namespace veldan::engine {
namespace {

using core::BackupInputError;
using core::Json;

Json report_skeleton(const BackupConfig& cfg, const std::string& job_id, const std::string& journal) {
    return Json{{"app", APP_NAME},
                {"format_version", FORMAT_VERSION},
                {"job_id", job_id},
                {"started_at", core::timestamp()},
                {"finished_at", nullptr},
                {"state", STATE_RUNNING},
                {"source", cfg.source},
                {"folder_name", cfg.folder_name},
                {"destinations", Json::array()},
                {"prepared_destinations", Json::array()},
                {"files", Json::array()},
                {"warnings", Json::array()},
                {"total_bytes", 0},
                {"summary", Json::object()},
                {"inventory", Json::array()},
                {"journal_path", journal},
                {HISTORY_MEMBER, history_member(cfg.history)}};
}

// An earlier manifest is kept only when it is ours; anything else there is refused, never replaced.
void check_existing_manifest(const Path& root) {
    const Path path = root / REPORT_NAME;
    if (core::fs::is_link(path)) {
        throw BackupInputError("O relatório existente é link/junção, recusado: " + core::fs::native(path));
    }
    if (!core::fs::exists_no_follow(path)) return;
    std::string detail;
    try {
        const Json existing = core::json_parse(core::fs::read_text(path));
        if (!existing.is_object()) {
            detail = "o conteúdo não é um objeto JSON";
        } else {
            const Json app = existing.value("app", Json());
            const bool known_app = app == APP_NAME || app == "KARSIV";
            if (known_app && existing.value("format_version", Json()) == FORMAT_VERSION) return;
            detail = "Relatório não pertence a este aplicativo";
        }
    } catch (const std::exception& error) {
        detail = error.what();
    }
    throw BackupInputError("Relatório preexistente desconhecido; recusando sobrescrita: " + core::fs::native(path) +
                           " (" + detail + ")");
}

void prepare_folders(BackupEngine& engine, const Path& root, const ScanResult& scan,
                     const std::vector<std::string>& extra) {
    core::fs::make_directories(root);
    std::vector<std::string> folders = scan.directories;
    folders.insert(folders.end(), extra.begin(), extra.end());
    for (const auto& relative : folders) {
        const auto segments = split_relative(relative);
        const bool unsafe = relative.starts_with("/") || relative.find(':') != std::string::npos ||
                            std::find(segments.begin(), segments.end(), "..") != segments.end();
        if (unsafe) throw BackupInputError("Pasta inválida no manifesto: " + relative);
        engine._ensure_safe_directory(root, relative);
    }
}

// Keeps a file's row however the file ends: a cancel leaves it with the copies it settled.
struct RowKeeper {
    RowFile& rows;
    const Json& row;
    bool kept = false;

    void keep() {
        rows.append(row);
        kept = true;
    }
    ~RowKeeper() {
        if (kept) return;
        // The run is already ending on its way out; a row that cannot be kept then has nowhere
        // else to go.
        try {
            rows.append(row);
        } catch (...) {
        }
    }
};

// Gives up what the run did not settle of a file, however the file ended.
struct FileEnd {
    CopyAhead& ahead;
    std::size_t index;
    ~FileEnd() { ahead.end(index); }
};

// A staged copy took its own time off this thread, then the time to settle it here.
std::int64_t staged_elapsed_ms(std::chrono::steady_clock::duration busy, core::MonotonicClock::time_point settling) {
    const std::chrono::duration<double, std::milli> total = busy + (core::MonotonicClock::now() - settling);
    return core::round_half_even(total.count());
}


// The backup folders whose copies are read back as they are written; a folder whose check was
// postponed waits for its final check.
std::vector<bool> read_now_flags(const BackupConfig& cfg, const ValidatedRequest& request) {
    const auto& roots = request.backup_folders;
    std::vector<Path> deferred;
    for (const auto& path : cfg.deferred_check) deferred.push_back(core::fs::resolve_loose(path));
    std::vector<bool> read_now(roots.size(), true);
    for (std::size_t f = 0; f < roots.size(); ++f) {
        const Path origin = request.folder_name.empty() ? roots[f] : roots[f].parent_path();
        for (const auto& path : deferred) {
            if (is_within(origin, path) && is_within(path, origin)) read_now[f] = false;
        }
    }
    return read_now;
}

}  // namespace

// What the steps of one run share, from its opening to its end.
struct RunContext {
    const BackupConfig& cfg;
    std::string job_id;
    Json report;
    BackupReport backup;
    ValidatedRequest request;
    SourceHistory source_history;
    ScanResult scanned;
    // The backup folders as the events and the rows name them.
    std::vector<std::string> keys;
    std::vector<bool> read_now;
    std::int64_t verified = 0;
    std::int64_t pending = 0;
    std::int64_t failed = 0;
};

// What the copy of every file uses while the files are copied.
struct CopyTools {
    RunProgress& moved;
    const std::vector<Progress>& progress;
    CopyAhead& ahead;
};

// One file on its way to every backup folder.
struct FileCopy {
    const CopyTools& tools;
    std::size_t index;
    const SourceFile& item;
    Path source_path;
    Json row;
    std::string expected;
    // The fan-out's result for each backup folder it wrote to, and the time it took.
    std::map<std::string, CopyResult> fanned;
    std::int64_t fanout_ms = 0;
};

Json BackupEngine::run(const BackupConfig& cfg) { return run_report(cfg).whole(); }

BackupReport BackupEngine::run_report(const BackupConfig& cfg) {
    RunContext run = open_run(cfg);
    try {
        validate_and_scan(run);
        prepare_backup_folders(run);
        copy_files(run);
        close_run(run);
    } catch (const core::BackupCancelled&) {
        run.report["state"] = STATE_CANCELLED;
        emit("warning", {{"text", "Backup cancelado. Arquivos de origem foram preservados."}});
    } catch (const std::exception& error) {
        record_run_failure(run.report, error);
    }
    return finish_run(run);
}

RunContext BackupEngine::open_run(const BackupConfig& cfg) {
    std::string job_id = core::new_id();
    set_job_id(job_id);
    std::optional<Path> journal;
    try {
        journal = _report_dir() / ("operacao_" + job_id + ".jsonl");
    } catch (const std::exception&) {
        // Without a reports folder the run keeps no journal.
    }
    set_journal_path(journal);
    if (journal) {
        emit("job_created", {{"source", cfg.source}, {"destinations", cfg.destinations}, {"event_folder", cfg.folder_name}});
    }
    Json report = report_skeleton(cfg, job_id, journal ? core::fs::native(*journal) : "");
    // The rows wait beside the journal, in the reports folder; without one, in memory.
    const Path rows_folder = journal ? journal->parent_path() : Path();
    return RunContext{cfg, std::move(job_id), std::move(report),
                      BackupReport{Json(), std::make_shared<RowFile>(rows_folder), std::make_shared<RowFile>(rows_folder)}};
}

void BackupEngine::validate_and_scan(RunContext& run) {
    const BackupConfig& cfg = run.cfg;
    Json& report = run.report;
    run.request = validate(cfg);
    const ValidatedRequest& request = run.request;
    report["source"] = core::fs::native(request.source);
    report["folder_name"] = request.folder_name;
    for (const auto& root : request.backup_folders) report["destinations"].push_back(core::fs::native(root));

    emit("state", {{"value", "Analisando origem e contando arquivos…"}});
    run.source_history = read_source_history(*this, request.source, cfg.history);
    set_history_formats(engine::history_formats(cfg.history, run.source_history));
    run.scanned = scan(request.source, cfg.selected);
    ScanResult& scanned = run.scanned;
    // A card's history goes over as a history, beside the generation this copy adds.
    if (run.source_history.present) {
        drop_history_folder(scanned);
        report[HISTORY_MEMBER]["carried"] = true;
    }
    report["total_bytes"] = scanned.total_bytes;
    report["total_files"] = scanned.files.size();
    for (const auto& file : scanned.files) {
        run.backup.inventory->append(
            Json{{"relative", file.relative}, {"size", file.size}, {"modified_ns", file.modified_ns}});
    }
    for (const auto& file : scanned.files) {
        if (core::casefold(file.relative) == core::casefold(REPORT_NAME)) {
            throw BackupInputError(
                "A origem contém o nome reservado VELDAN_REPORT.json. Renomeie o arquivo na origem ou use outra "
                "pasta de origem.");
        }
    }
    const std::uint64_t work = scanned.total_bytes * request.backup_folders.size();
    emit("scan", {{"count", scanned.files.size()}, {"size", scanned.total_bytes}, {"total_work", work}});
    if (scanned.files.empty()) throw BackupInputError("A origem está vazia. Não há arquivos para proteger.");
}

void BackupEngine::prepare_backup_folders(RunContext& run) {
    for (const auto& root : run.request.backup_folders) {
        checkpoint();
        // The folder that holds the backup folder: the destination, or its parent when the
        // backup folder is the destination itself.
        const Path containing = root.parent_path();
        check_free_space(containing, run.scanned.total_bytes);
        if (core::fs::is_link(root)) {
            throw BackupInputError("A pasta de backup é link/junção: " + core::fs::native(root));
        }
        check_existing_manifest(root);
        prepare_folders(*this, root, run.scanned, run.cfg.create_directories);
        run.report["prepared_destinations"].push_back(core::fs::native(root));
    }
    run.read_now = read_now_flags(run.cfg, run.request);
    for (const auto& root : run.request.backup_folders) run.keys.push_back(core::fs::native(root));
}

void BackupEngine::copy_files(RunContext& run) {
    const BackupConfig& cfg = run.cfg;
    const auto& roots = run.request.backup_folders;
    RunProgress moved(run.keys, run.read_now, !cfg.expected_hashes, run.scanned.total_bytes,
                      [this](const Json& values) { emit("progress", values); });
    std::vector<Progress> progress;
    for (std::size_t f = 0; f < roots.size(); ++f) {
        progress.push_back([&moved, f](std::uint64_t n) { moved.passed(f, n); });
    }
    CopyAhead ahead(*this, {run.request.source, &run.scanned.files, roots, run.read_now, cfg.fanout,
                            cfg.expected_hashes ? &*cfg.expected_hashes : nullptr, run.job_id});
    const CopyTools tools{moved, progress, ahead};
    for (std::size_t index = 0; index < run.scanned.files.size(); ++index) copy_file(run, tools, index);
}

void BackupEngine::copy_file(RunContext& run, const CopyTools& tools, std::size_t index) {
    const SourceFile& item = run.scanned.files[index];
    tools.ahead.begin(index);
    const FileEnd file_end{tools.ahead, index};
    checkpoint();
    emit("file", {{"index", index + 1}, {"total", run.scanned.files.size()}, {"path", item.relative}});
    FileCopy file{tools,
                  index,
                  item,
                  run.request.source / item.relative,
                  Json{{"relative", item.relative},
                       {"size", item.size},
                       {"modified_ns", item.modified_ns},
                       {"sha256", ""},
                       {"destinations", Json::object()}}};
    RowKeeper keeper{*run.backup.files, file.row};
    tools.moved.begin_file(item.size);
    try {
        if (!_stat_matches(file.source_path, item)) {
            throw BackupInputError("O arquivo da origem foi alterado desde a análise inicial.");
        }
        file.expected = source_sha256(run, file);
        file.row["sha256"] = file.expected;
        fan_out(run, file);
        for (std::size_t f = 0; f < run.keys.size(); ++f) copy_to_folder(run, file, f);
    } catch (const std::exception& error) {
        const bool file_failure = dynamic_cast<const BackupInputError*>(&error) || core::is_io_error(error);
        if (!file_failure) throw;
        record_file_failure(run, file, error);
    }
    keeper.keep();
}

std::string BackupEngine::source_sha256(RunContext& run, FileCopy& file) {
    if (run.cfg.expected_hashes) {
        const auto found = run.cfg.expected_hashes->find(file.item.relative);
        if (!found || found->size() != 64) {
            throw BackupInputError("Arquivo sem SHA-256 no manifesto original; distribuição bloqueada.");
        }
        return *found;
    }
    // The source was hashed ahead; taking its hash is this file's first wait point.
    checkpoint();
    bool unchanged = false;
    ContentTexts second;
    RunProgress& moved = file.tools.moved;
    std::string hash = file.tools.ahead.source_hash(file.index, unchanged, second,
                                                    [&moved](std::uint64_t n) { moved.hashed(n); });
    if (!unchanged) throw BackupInputError("O arquivo da origem mudou durante a leitura SHA-256.");
    record_source_hashes(*this, run.source_history, file.row, second);
    return hash;
}

void BackupEngine::fan_out(RunContext& run, FileCopy& file) {
    const auto& roots = run.request.backup_folders;
    const std::size_t count = roots.size();
    if (!run.cfg.fanout || count < 2) return;
    const SourceFile& item = file.item;
    emit("state", {{"value", "Leitura única → " + std::to_string(count) + " destinos: " + item.relative}});
    std::vector<FanoutJob> jobs;
    std::map<std::string, Progress> by_folder;
    std::map<std::string, bool> readback;
    for (std::size_t f = 0; f < count; ++f) {
        jobs.push_back({roots[f], roots[f] / item.relative});
        by_folder[run.keys[f]] = file.tools.progress[f];
        readback[run.keys[f]] = run.read_now[f];
    }
    const auto started = core::MonotonicClock::now();
    const auto usual = [&] {
        return _copy_fanout(file.source_path, jobs, file.expected, item, run.job_id, by_folder, readback,
                            run.cfg.rename_conflicts);
    };
    CopyStage* staged = file.tools.ahead.copy_for(file.index, 0);
    std::chrono::steady_clock::duration busy{};
    file.fanned = staged ? settle_staged_fanout(file.tools.ahead, *staged, file.source_path, file.expected, item,
                                                file.tools.progress, usual)
                         : usual();
    if (staged) busy = staged->busy;
    file.fanout_ms = staged_elapsed_ms(busy, started);
}

void BackupEngine::copy_to_folder(RunContext& run, FileCopy& file, std::size_t f) {
    checkpoint();
    const BackupConfig& cfg = run.cfg;
    const Path& root = run.request.backup_folders[f];
    const std::string& key = run.keys[f];
    const Path target = root / file.item.relative;
    CopyResult result;
    std::int64_t elapsed = 0;
    const auto fan = file.fanned.find(key);
    if (fan != file.fanned.end() && (fan->second.error.empty() || fan->second.final)) {
        result = fan->second;
        elapsed = file.fanout_ms;
    } else {
        int retries = cfg.retries;
        if (fan != file.fanned.end()) {
            emit("warning", {{"text", "Leitura única falhou em " + key + ": " + fan->second.error +
                                          ". Tentando este destino individualmente."}});
            retries = std::max(0, cfg.retries - 1);
        }
        emit("state", {{"value", "Copiando e verificando: " + file.item.relative + " → " + key}});
        const auto started = core::MonotonicClock::now();
        CopyStage* staged = fan == file.fanned.end() ? file.tools.ahead.copy_for(file.index, f) : nullptr;
        std::chrono::steady_clock::duration busy{};
        if (staged) {
            result = settle_staged_copy(file.tools.ahead, *staged, file.source_path, root, target, file.expected,
                                        file.item, run.job_id, retries, file.tools.progress[f], run.read_now[f],
                                        cfg.rename_conflicts);
            busy = staged->busy;
        } else {
            result = _copy_with_retries(file.source_path, root, target, file.expected, file.item, run.job_id, retries,
                                        file.tools.progress[f], run.read_now[f], cfg.rename_conflicts);
        }
        elapsed = staged_elapsed_ms(busy, started);
    }
    file.tools.moved.copy_over(f);
    record_copy(run, file, f, result, elapsed);
}

void BackupEngine::record_copy(RunContext& run, FileCopy& file, std::size_t f, const CopyResult& result,
                               std::int64_t elapsed) {
    const Path& root = run.request.backup_folders[f];
    const std::string& key = run.keys[f];
    const SourceFile& item = file.item;
    const bool ok = result.error.empty();
    const bool verified_now =
        ok && (run.read_now[f] || reports::found_in_place(reports::parse_copy_status(result.status)));
    const bool alternative_name = ok && result.target != root / item.relative;
    Json outcome = Json{{"status", result.status},
                        {"error", result.error},
                        {"elapsed_ms", elapsed},
                        {"verified_sha256", verified_now ? file.expected : ""},
                        {"pending_check", ok && !verified_now}};
    if (!result.cause.empty()) outcome["cause"] = result.cause;
    if (alternative_name) {
        const std::string alternative = result.target.lexically_relative(root).generic_string();
        outcome["target"] = alternative;
        emit("warning", {{"text", "Nome já usado no destino com outro conteúdo: " + item.relative + " gravado como " +
                                      alternative + " em " + key}});
    }
    file.row["destinations"][key] = std::move(outcome);
    emit("result", {{"file", item.relative},
                    {"size", item.size},
                    {"root", key},
                    {"sha256", file.expected},
                    {"elapsed_ms", elapsed},
                    {"status", result.status},
                    {"error", result.error},
                    {"cause", result.cause}});
    if (!ok) {
        ++run.failed;
    } else if (verified_now) {
        ++run.verified;
    } else {
        ++run.pending;
    }
}

void BackupEngine::record_file_failure(RunContext& run, FileCopy& file, const std::exception& error) {
    const std::string message = std::string(SOURCE_FAILURE) + error.what();
    // A card pulled out also shows as a file whose status no longer matches the scan.
    const auto probed = source_cause(file.source_path);
    const std::string cause(probed == CAUSE_SOURCE_GONE || core::is_io_error(error) ? probed : "");
    Json& destinations = file.row["destinations"];
    for (const auto& key : run.keys) {
        if (destinations.contains(key)) continue;
        destinations[key] = {{"status", STATUS_ERROR}, {"error", message}};
        if (!cause.empty()) destinations[key]["cause"] = cause;
        ++run.failed;
        emit("result", {{"file", file.item.relative},
                        {"size", file.item.size},
                        {"root", key},
                        {"status", STATUS_ERROR},
                        {"error", message},
                        {"cause", cause}});
    }
    file.tools.moved.file_over();
}

void BackupEngine::close_run(RunContext& run) {
    Json& report = run.report;
    report["summary"] = {{"verified_copies", run.verified},
                         {"pending_check", run.pending},
                         {"failed_copies", run.failed},
                         {"expected_copies", run.scanned.files.size() * run.keys.size()}};
    report["state"] = run.failed > 0 ? STATE_FAILED : run.pending > 0 ? STATE_PENDING_CHECK : STATE_VERIFIED;
    write_histories(*this, report, run.backup.files->rows(), reports::PROCESS_TRANSFER, run.source_history,
                    run.scanned.directories);
}

void BackupEngine::record_run_failure(Json& report, const std::exception& error) {
    const bool input_failure = dynamic_cast<const BackupInputError*>(&error) || core::is_io_error(error) ||
                               dynamic_cast<const std::invalid_argument*>(&error);
    const std::string message =
        input_failure ? error.what() : "Erro interno " + core::error_kind(error) + ": " + error.what();
    report["state"] = input_failure ? STATE_INPUT_FAILURE : STATE_INTERNAL_ERROR;
    report["warnings"].push_back(message);
    if (const auto* space = dynamic_cast<const SpaceError*>(&error)) {
        report["failure"] = {{"cause", CAUSE_DESTINATION_FULL},
                             {"folder", core::fs::native(space->containing())},
                             {"free", space->free()},
                             {"needed", space->needed()}};
    }
    emit("warning", {{"text", message}});
}

BackupReport BackupEngine::finish_run(RunContext& run) {
    sync_published_folders();
    run.report["finished_at"] = core::timestamp();
    emit("job_final", {{"state", run.report["state"]}, {"summary", run.report["summary"]}});
    run.backup.head = std::move(run.report);
    persist_run(run.backup, run.cfg.supersedes);
    emit_finished(run.backup);
    return std::move(run.backup);
}

}  // namespace veldan::engine
