#pragma once
// BackupEngine: one object serves one backup run or one final check. It validates, scans,
// copies with SHA-256 verification, writes reports and manifests, and re-checks copies.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "engine/backup_report.hpp"
#include "engine/config.hpp"
#include "engine/writer_pool.hpp"
#include "reports/mhl_hash.hpp"

namespace veldan::engine {

using Path = std::filesystem::path;
// Receives every event: its kind and its values, in the order of the event catalogue.
// May be called from several threads at once.
using EventCallback = std::function<void(const std::string& kind, const core::Json& values)>;
// Told the number of bytes just moved.
using Progress = std::function<void(std::uint64_t bytes)>;
// Runs before every block; throws to stop the work (a cancel, or a copy that was given up).
using WaitPoint = std::function<void()>;
// The history's hashes of one read beside its SHA-256: (format, text form).
using ContentTexts = std::vector<std::pair<reports::HashFormat, std::string>>;

struct ValidatedRequest {
    Path source;
    std::vector<Path> backup_folders;
    std::string folder_name;
};

struct PreparedTarget {
    std::optional<std::string> status;  // set when an identical file is already there
    Path target;
};

struct CopyResult {
    std::string status;
    std::string error;
    Path target;
    // Why it failed, when known (copy_cause.hpp); empty for a copy that did not fail.
    std::string cause;
    // The failure is one another attempt cannot help (a FinalCopyFailure).
    bool final = false;
};

// The result of a copy of `source` into the backup folder `root` that failed with `failure`.
CopyResult failed_copy(const std::exception_ptr& failure, const Path& source, const Path& root, const Path& target);

struct FanoutJob {
    Path root;
    Path target;
};

struct PartialFile;
struct StagedCopy;
struct CopyStage;
class CopyAhead;
struct RunContext;
struct CopyTools;
struct FileCopy;

class BackupEngine {
public:
    explicit BackupEngine(EventCallback callback = {});
    virtual ~BackupEngine() = default;
    BackupEngine(const BackupEngine&) = delete;
    BackupEngine& operator=(const BackupEngine&) = delete;

    void emit(const std::string& kind, core::Json values);
    void pause();
    void resume();
    void cancel();
    // The one place where a running engine notices pause and cancel. Throws BackupCancelled.
    virtual void checkpoint();

    static std::vector<Path> source_scopes(const Path& source, const core::TextList& selected);
    ValidatedRequest validate(const BackupConfig& cfg);

    ScanResult scan(const Path& source, const core::TextList& selected = {});

    // `from_device` drops cached pages first, so a verification reads what the storage holds.
    std::string _hash_file(const Path& path, const Progress& progress = {}, bool from_device = false);
    // _hash_file that also gives the hashes of the history's formats, from the same read.
    std::string hash_file_for_history(const Path& path, ContentTexts& second, const Progress& progress = {});
    // The same for a copy already open from the device, on any thread, `wait` as its wait point.
    std::string hash_open_for_history(core::fs::File file, ContentTexts& second, const Progress& progress,
                                      const WaitPoint& wait);
    // The formats every read of a history's files feeds beside SHA-256; none without a history.
    void set_history_formats(std::vector<reports::HashFormat> formats) { history_formats_ = std::move(formats); }
    const std::vector<reports::HashFormat>& history_formats() const { return history_formats_; }
    std::pair<Path, bool> _resolve_conflict(const Path& target, const std::string& expected_hash,
                                            const SourceFile& item);
    static bool _stat_matches(const Path& path, const SourceFile& item);
    static void _ensure_safe_directory(const Path& root, const std::string& relative);
    PreparedTarget _prepare_target(const Path& root, const Path& target, const std::string& expected_hash,
                                   const SourceFile& item, const Progress& progress, bool rename_conflicts);
    std::string _finalize_part(const Path& source, const Path& part, const Path& target,
                               const std::string& expected_hash, const SourceFile& item, bool readback);
    std::pair<std::string, Path> _copy_file(const Path& source, const Path& root, const Path& target,
                                            const std::string& expected_hash, const SourceFile& item,
                                            const std::string& job_id, const Progress& progress,
                                            bool readback = true, bool rename_conflicts = false);
    std::map<std::string, CopyResult> _copy_fanout(const Path& source, const std::vector<FanoutJob>& jobs,
                                                   const std::string& expected_hash, const SourceFile& item,
                                                   const std::string& job_id,
                                                   const std::map<std::string, Progress>& progress,
                                                   const std::map<std::string, bool>& readback,
                                                   bool rename_conflicts);
    CopyResult _copy_with_retries(const Path& source, const Path& root, const Path& target,
                                  const std::string& expected, const SourceFile& item, const std::string& job_id,
                                  int retries, const Progress& progress, bool readback = true,
                                  bool rename_conflicts = false);

    Path _report_dir();
    static Path destination_report_path(const Path& root, const std::string& job_id);
    void _persist(const core::Json& report);
    // _persist for a report whose long lists are `rows`; returns the backup folders whose
    // manifest could not be written.
    std::vector<std::string> persist(const core::Json& report, const ReportRows& rows);

    // Re-checks the copies of `report` in place and returns it.
    core::Json& verify_report(core::Json& report);
    // The same check of a report read one row at a time: `head` is the report with its lists
    // empty, `rows` its lists. Returns the checked report, its rows on disk.
    BackupReport verify_report(core::Json head, const ReportRows& rows);
    // Re-checks the copies a destination manifest records, in the backup folder that holds
    // `manifest_file` now, wherever it was when the copies were made, and rewrites that
    // manifest alone: one folder says nothing of the job's others, so the job's local reports
    // stay as they are. Raises BackupInputError for a manifest that is not in a backup folder.
    core::Json& verify_manifest(core::Json& manifest, const Path& manifest_file);
    // The run, with the report whole in memory.
    core::Json run(const BackupConfig& cfg);
    // The run, with the report's rows on disk: its memory does not grow with the card.
    BackupReport run_report(const BackupConfig& cfg);
    // Receives the report of the `finished` event instead of the callback, rows unread: a
    // listener that writes it out never holds it whole.
    void on_finished_report(std::function<void(const BackupReport&)> listener) { report_listener_ = std::move(listener); }

    // The id of the run or of the report being checked; any thread may ask.
    std::optional<std::string> current_job_id() const;

private:
    friend class CopyAhead;

    // The steps of run_report, in their order.
    // Names the run, opens its journal and the report it fills.
    RunContext open_run(const BackupConfig& cfg);
    // Validates the request and scans the source: its inventory, the files to copy, their total.
    void validate_and_scan(RunContext& run);
    // Checks each backup folder's room, link and manifest and makes its folders.
    void prepare_backup_folders(RunContext& run);
    // Copies every file to every backup folder, with the copies staged ahead where they can be.
    void copy_files(RunContext& run);
    // One file to every backup folder; a file that fails fails alone, its row kept however it ends.
    void copy_file(RunContext& run, const CopyTools& tools, std::size_t index);
    // The SHA-256 the file's copies must match: the original manifest's, or the source's, read ahead.
    std::string source_sha256(RunContext& run, FileCopy& file);
    // One read of the source for every backup folder, when the job fans out to several.
    void fan_out(RunContext& run, FileCopy& file);
    // The file's copy in backup folder `f`: the fan-out's, or a copy of its own when that failed.
    void copy_to_folder(RunContext& run, FileCopy& file, std::size_t f);
    // A copy's outcome in the file's row, its events and the run's counts.
    void record_copy(RunContext& run, FileCopy& file, std::size_t f, const CopyResult& result, std::int64_t elapsed);
    // A file that could not be copied fails in every backup folder it had not reached.
    void record_file_failure(RunContext& run, FileCopy& file, const std::exception& error);
    // The run's summary and state, then the histories of its backup folders.
    void close_run(RunContext& run);
    // A run stopped by an error: its state, its warning and, for a full destination, the cause.
    void record_run_failure(core::Json& report, const std::exception& error);
    // Syncs the published folders, writes the reports and manifests and announces the end.
    BackupReport finish_run(RunContext& run);

    // The end of a run: its local reports and manifests, where a run that went through every
    // file replaces the manifests of the runs it `supersedes`; then the partial files and
    // temporary manifests of those runs and of this one are removed from its backup folders.
    // The folders left without a manifest are named in the report the run returns.
    void persist_run(BackupReport& backup, const std::vector<std::string>& supersedes);
    // persist, a manifest of a run in `replaceable` giving way to this one's.
    std::vector<std::string> persist_taking_over(const core::Json& report, const ReportRows& rows,
                                                 const std::vector<std::string>& replaceable);
    void remove_leftovers(const core::Json& report, const ReportRows& rows, const std::vector<std::string>& supersedes);

    // Folders that received published names this run; synced once each before the run ends.
    void remember_published(const Path& folder);
    void sync_published_folders();

    // The same as emit, without taking a copy of `values`: a finished run's event carries the
    // whole report.
    void emit_event(const std::string& kind, const core::Json& values);
    // The `finished` event of a run, its report written to the journal as the rows are read.
    void emit_finished(const BackupReport& report);
    // The job id and the journal are set under the journal's lock: the controls write journal
    // lines from other threads while a run or a check names itself.
    void set_job_id(std::string job_id);
    void set_journal_path(std::optional<Path> path);
    // One line of the journal, written by `write` after the line's opening members.
    void journal_line(const std::string& kind, const std::function<void(const core::Json& head, const TextSink&)>& write);

    // _hash_file's loop, into `buffer`, with `wait` as the wait point; a `spare` block lets a
    // read from the device overlap the hashing.
    // `second`, when given, receives the hashes of the history's formats over the same bytes.
    std::string hash_with(const Path& path, char* buffer, char* spare, const Progress& progress, bool from_device,
                          const WaitPoint& wait, ContentTexts* second = nullptr);
    // hash_with for a file already open.
    std::string hash_open(core::fs::File file, char* buffer, char* spare, const Progress& progress, bool from_device,
                          const WaitPoint& wait, ContentTexts* second = nullptr);
    // The checks of a target that need no hash: its folders made safe, links refused. Returns
    // what is at the target now.
    core::fs::Status target_status(const Path& root, const Path& target);
    static void check_target_folder(const Path& folder);
    // Creates the partial file of `target` exclusively, under a name that fits the file system's
    // 255 bytes and that no other copy of this run shares.
    // `large`: written in whole blocks, around the cache.
    void add_partial(StagedCopy& staged, const Path& root, const Path& target, const std::string& job_id,
                     bool read_now, bool large);
    // Reads the source once from `in` into every partial file of `staged`, then syncs, reads
    // back and stamps them; `on_block` runs on this thread after every block written,
    // `on_read_back` after every block read back, with the partial file's index, on whichever
    // thread reads it back, and `source_read` once the source is read.
    void stage_partials(core::fs::File in, const Path& source, const SourceFile& item, StagedCopy& staged,
                        const char* writer_name, const WaitPoint& wait, const std::function<void(std::uint64_t)>& on_block,
                        const std::function<void(std::size_t partial, std::uint64_t)>& on_read_back,
                        const std::function<void()>& source_read = {});
    // The first half of stage_partials: the source read once into every partial file, which
    // stay open and unsynced. A file of several blocks leaves its writers' threads in `pool`.
    void write_partials(core::fs::File in, const Path& source, const SourceFile& item, StagedCopy& staged,
                        const char* writer_name, const WaitPoint& wait,
                        const std::function<void(std::uint64_t)>& on_block, std::optional<WriterPool>& pool);
    // The second half for one partial file: synced, closed, read back and stamped.
    void finish_partial(const StagedCopy& staged, PartialFile& partial, char* buffer, char* spare,
                        const WaitPoint& wait, const Progress& on_read_back);
    // The read-back and the stamp of a partial file already synced and closed.
    void check_partial(const StagedCopy& staged, PartialFile& partial, char* buffer, char* spare,
                       const WaitPoint& wait, const Progress& on_read_back);
    // The last checks of a staged partial file (size, read-back) and its publication.
    std::string settle_partial(const PartialFile& partial, const std::string& expected_hash, const SourceFile& item);
    std::string publish_partial(const Path& part, const Path& target, bool readback);
    // One staged copy to one folder: throws its failure, or publishes it.
    std::pair<std::string, Path> settle_copy(const Path& source, StagedCopy& staged, const std::string& expected_hash,
                                             const SourceFile& item);
    // A staged fan-out: one result per folder written to, added to `results`.
    void settle_fanout(const Path& source, StagedCopy& staged, const std::string& expected_hash,
                       const SourceFile& item, std::map<std::string, CopyResult>& results);
    // _copy_with_retries around any way of making one attempt.
    CopyResult retry_copies(const SourceFile& item, const Path& source, const Path& root, const Path& target, int retries,
                            const std::function<std::pair<std::string, Path>(int attempt)>& copy_once);
    // _copy_with_retries whose first attempt is the copy staged ahead for this folder.
    CopyResult settle_staged_copy(CopyAhead& ahead, CopyStage& stage, const Path& source, const Path& root,
                                  const Path& target, const std::string& expected, const SourceFile& item,
                                  const std::string& job_id, int retries, const Progress& progress, bool readback,
                                  bool rename_conflicts);
    // `usual` copies the file the usual way when staging declined it.
    std::map<std::string, CopyResult> settle_staged_fanout(
        CopyAhead& ahead, CopyStage& stage, const Path& source, const std::string& expected, const SourceFile& item,
        const std::vector<Progress>& progress, const std::function<std::map<std::string, CopyResult>()>& usual);

    EventCallback callback;
    std::atomic<bool> _pause{false};
    std::atomic<bool> _cancel{false};
    std::mutex flags_mutex_;
    std::condition_variable cancelled_;
    std::optional<Path> _journal_path;
    std::optional<std::string> _job_id;
    mutable std::mutex journal_mutex_;
    core::fs::File journal_file_;
    std::mutex published_mutex_;
    std::set<Path> published_folders_;
    std::atomic<std::uint64_t> partials_made_{0};
    std::function<void(const BackupReport&)> report_listener_;
    std::vector<reports::HashFormat> history_formats_;
};

}  // namespace veldan::engine
