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

}  // namespace

Json BackupEngine::run(const BackupConfig& cfg) { return run_report(cfg).whole(); }

BackupReport BackupEngine::run_report(const BackupConfig& cfg) {
    const std::string job_id = core::new_id();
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
    BackupReport backup{Json(), std::make_shared<RowFile>(rows_folder), std::make_shared<RowFile>(rows_folder)};

    try {
        const ValidatedRequest request = validate(cfg);
        const auto& roots = request.backup_folders;
        report["source"] = core::fs::native(request.source);
        report["folder_name"] = request.folder_name;
        for (const auto& root : roots) report["destinations"].push_back(core::fs::native(root));

        emit("state", {{"value", "Analisando origem e contando arquivos…"}});
        const SourceHistory source_history = read_source_history(*this, request.source, cfg.history);
        set_history_formats(engine::history_formats(cfg.history, source_history));
        ScanResult scanned = scan(request.source, cfg.selected);
        // A card's history goes over as a history, beside the generation this copy adds.
        if (source_history.present) {
            drop_history_folder(scanned);
            report[HISTORY_MEMBER]["carried"] = true;
        }
        report["total_bytes"] = scanned.total_bytes;
        report["total_files"] = scanned.files.size();
        for (const auto& file : scanned.files) {
            backup.inventory->append(
                Json{{"relative", file.relative}, {"size", file.size}, {"modified_ns", file.modified_ns}});
        }
        for (const auto& file : scanned.files) {
            if (core::casefold(file.relative) == core::casefold(REPORT_NAME)) {
                throw BackupInputError(
                    "A origem contém o nome reservado VELDAN_REPORT.json. Renomeie o arquivo na origem ou use outra "
                    "pasta de origem.");
            }
        }
        const std::uint64_t total = scanned.total_bytes;
        const std::size_t count = roots.size();
        const std::uint64_t work = total * count;
        emit("scan", {{"count", scanned.files.size()}, {"size", total}, {"total_work", work}});
        if (scanned.files.empty()) throw BackupInputError("A origem está vazia. Não há arquivos para proteger.");

        for (const auto& root : roots) {
            checkpoint();
            // The folder that holds the backup folder: the destination, or its parent when the
            // backup folder is the destination itself.
            const Path containing = root.parent_path();
            check_free_space(containing, total);
            if (core::fs::is_link(root)) {
                throw BackupInputError("A pasta de backup é link/junção: " + core::fs::native(root));
            }
            check_existing_manifest(root);
            prepare_folders(*this, root, scanned, cfg.create_directories);
            report["prepared_destinations"].push_back(core::fs::native(root));
        }

        std::vector<Path> deferred;
        for (const auto& path : cfg.deferred_check) deferred.push_back(core::fs::resolve_loose(path));
        std::vector<bool> read_now(count, true);
        for (std::size_t f = 0; f < count; ++f) {
            const Path origin = request.folder_name.empty() ? roots[f] : roots[f].parent_path();
            for (const auto& path : deferred) {
                if (is_within(origin, path) && is_within(path, origin)) read_now[f] = false;
            }
        }

        std::int64_t verified = 0, pending = 0, failed = 0;
        std::vector<std::string> keys;
        for (const auto& root : roots) keys.push_back(core::fs::native(root));
        RunProgress moved(keys, read_now, !cfg.expected_hashes, total,
                          [this](const Json& values) { emit("progress", values); });
        std::vector<Progress> progress;
        for (std::size_t f = 0; f < count; ++f) {
            progress.push_back([&moved, f](std::uint64_t n) { moved.passed(f, n); });
        }

        const std::size_t files_total = scanned.files.size();
        CopyAhead ahead(*this, {request.source, &scanned.files, roots, read_now, cfg.fanout,
                                cfg.expected_hashes ? &*cfg.expected_hashes : nullptr, job_id});
        for (std::size_t index = 0; index < files_total; ++index) {
            const SourceFile& item = scanned.files[index];
            ahead.begin(index);
            const FileEnd file_end{ahead, index};
            checkpoint();
            emit("file", {{"index", index + 1}, {"total", files_total}, {"path", item.relative}});
            Json row = Json{{"relative", item.relative},
                            {"size", item.size},
                            {"modified_ns", item.modified_ns},
                            {"sha256", ""},
                            {"destinations", Json::object()}};
            RowKeeper keeper{*backup.files, row};
            const Path source_path = request.source / item.relative;
            moved.begin_file(item.size);
            try {
                if (!_stat_matches(source_path, item)) {
                    throw BackupInputError("O arquivo da origem foi alterado desde a análise inicial.");
                }
                std::string expected;
                if (cfg.expected_hashes) {
                    const auto found = cfg.expected_hashes->find(item.relative);
                    if (!found || found->size() != 64) {
                        throw BackupInputError("Arquivo sem SHA-256 no manifesto original; distribuição bloqueada.");
                    }
                    expected = *found;
                } else {
                    // The source was hashed ahead; taking its hash is this file's first wait point.
                    checkpoint();
                    bool unchanged = false;
                    ContentTexts second;
                    expected = ahead.source_hash(index, unchanged, second, [&moved](std::uint64_t n) { moved.hashed(n); });
                    if (!unchanged) {
                        throw BackupInputError("O arquivo da origem mudou durante a leitura SHA-256.");
                    }
                    record_source_hashes(*this, source_history, row, second);
                }
                row["sha256"] = expected;

                std::map<std::string, CopyResult> fanned;
                std::int64_t fanout_ms = 0;
                if (cfg.fanout && count >= 2) {
                    emit("state", {{"value", "Leitura única → " + std::to_string(count) + " destinos: " + item.relative}});
                    std::vector<FanoutJob> jobs;
                    std::map<std::string, Progress> by_folder;
                    std::map<std::string, bool> readback;
                    for (std::size_t f = 0; f < count; ++f) {
                        jobs.push_back({roots[f], roots[f] / item.relative});
                        by_folder[keys[f]] = progress[f];
                        readback[keys[f]] = read_now[f];
                    }
                    const auto started = core::MonotonicClock::now();
                    const auto usual = [&] {
                        return _copy_fanout(source_path, jobs, expected, item, job_id, by_folder, readback,
                                            cfg.rename_conflicts);
                    };
                    CopyStage* staged = ahead.copy_for(index, 0);
                    std::chrono::steady_clock::duration busy{};
                    fanned = staged ? settle_staged_fanout(ahead, *staged, source_path, expected, item, progress, usual)
                                    : usual();
                    if (staged) busy = staged->busy;
                    fanout_ms = staged_elapsed_ms(busy, started);
                }

                for (std::size_t f = 0; f < count; ++f) {
                    checkpoint();
                    const Path target = roots[f] / item.relative;
                    CopyResult result;
                    std::int64_t elapsed = 0;
                    const auto fan = fanned.find(keys[f]);
                    if (fan != fanned.end() && (fan->second.error.empty() || fan->second.final)) {
                        result = fan->second;
                        elapsed = fanout_ms;
                    } else {
                        int retries = cfg.retries;
                        if (fan != fanned.end()) {
                            emit("warning", {{"text", "Leitura única falhou em " + keys[f] + ": " + fan->second.error +
                                                          ". Tentando este destino individualmente."}});
                            retries = std::max(0, cfg.retries - 1);
                        }
                        emit("state", {{"value", "Copiando e verificando: " + item.relative + " → " + keys[f]}});
                        const auto started = core::MonotonicClock::now();
                        CopyStage* staged = fan == fanned.end() ? ahead.copy_for(index, f) : nullptr;
                        std::chrono::steady_clock::duration busy{};
                        if (staged) {
                            result = settle_staged_copy(ahead, *staged, source_path, roots[f], target, expected, item,
                                                        job_id, retries, progress[f], read_now[f],
                                                        cfg.rename_conflicts);
                            busy = staged->busy;
                        } else {
                            result = _copy_with_retries(source_path, roots[f], target, expected, item, job_id,
                                                        retries, progress[f], read_now[f], cfg.rename_conflicts);
                        }
                        elapsed = staged_elapsed_ms(busy, started);
                    }

                    moved.copy_over(f);

                    const bool ok = result.error.empty();
                    const bool verified_now =
                        ok && (read_now[f] || reports::found_in_place(reports::parse_copy_status(result.status)));
                    const bool alternative_name = ok && result.target != target;
                    Json outcome = Json{{"status", result.status},
                                        {"error", result.error},
                                        {"elapsed_ms", elapsed},
                                        {"verified_sha256", verified_now ? expected : ""},
                                        {"pending_check", ok && !verified_now}};
                    if (!result.cause.empty()) outcome["cause"] = result.cause;
                    if (alternative_name) {
                        const std::string alternative = result.target.lexically_relative(roots[f]).generic_string();
                        outcome["target"] = alternative;
                        emit("warning", {{"text", "Nome já usado no destino com outro conteúdo: " + item.relative +
                                                      " gravado como " + alternative + " em " + keys[f]}});
                    }
                    row["destinations"][keys[f]] = std::move(outcome);
                    emit("result", {{"file", item.relative},
                                    {"size", item.size},
                                    {"root", keys[f]},
                                    {"sha256", expected},
                                    {"elapsed_ms", elapsed},
                                    {"status", result.status},
                                    {"error", result.error},
                                    {"cause", result.cause}});
                    if (!ok) {
                        ++failed;
                    } else if (verified_now) {
                        ++verified;
                    } else {
                        ++pending;
                    }
                }
            } catch (const std::exception& error) {
                const bool file_failure = dynamic_cast<const BackupInputError*>(&error) || core::is_io_error(error);
                if (!file_failure) throw;
                const std::string message = std::string(SOURCE_FAILURE) + error.what();
                // A card pulled out also shows as a file whose status no longer matches the scan.
                const auto probed = source_cause(source_path);
                const std::string cause(probed == CAUSE_SOURCE_GONE || core::is_io_error(error) ? probed : "");
                for (const auto& key : keys) {
                    if (row["destinations"].contains(key)) continue;
                    row["destinations"][key] = {{"status", STATUS_ERROR}, {"error", message}};
                    if (!cause.empty()) row["destinations"][key]["cause"] = cause;
                    ++failed;
                    emit("result", {{"file", item.relative},
                                    {"size", item.size},
                                    {"root", key},
                                    {"status", STATUS_ERROR},
                                    {"error", message},
                                    {"cause", cause}});
                }
                moved.file_over();
            }
            keeper.keep();
        }

        report["summary"] = {{"verified_copies", verified},
                             {"pending_check", pending},
                             {"failed_copies", failed},
                             {"expected_copies", files_total * count}};
        report["state"] = failed > 0 ? STATE_FAILED : pending > 0 ? STATE_PENDING_CHECK : STATE_VERIFIED;
        write_histories(*this, report, backup.files->rows(), reports::PROCESS_TRANSFER, source_history,
                        scanned.directories);
    } catch (const core::BackupCancelled&) {
        report["state"] = STATE_CANCELLED;
        emit("warning", {{"text", "Backup cancelado. Arquivos de origem foram preservados."}});
    } catch (const std::exception& error) {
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

    sync_published_folders();
    report["finished_at"] = core::timestamp();
    emit("job_final", {{"state", report["state"]}, {"summary", report["summary"]}});
    backup.head = std::move(report);
    persist_run(backup, cfg.supersedes);
    emit_finished(backup);
    return backup;
}

}  // namespace veldan::engine
