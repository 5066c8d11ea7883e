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
#include "engine/config.hpp"

namespace veldan::engine {

using Path = std::filesystem::path;
// Receives every event: its kind and its values, in the order of the event catalogue.
// May be called from several threads at once.
using EventCallback = std::function<void(const std::string& kind, const core::Json& values)>;
// Told the number of bytes just moved.
using Progress = std::function<void(std::uint64_t bytes)>;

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
};

struct FanoutJob {
    Path root;
    Path target;
};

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

    static bool _is_within(const Path& child, const Path& parent);
    // `path` with every existing component spelled as the disk has it. A case-insensitive card
    // (exFAT, FAT) answers to "dcim/out" for its folder "DCIM/out", so containment must also
    // compare the names the folders really have.
    static Path _spelled_on_disk(const Path& path);
    static std::vector<Path> source_scopes(const Path& source, const std::vector<std::string>& selected);
    ValidatedRequest validate(const BackupConfig& cfg);

    ScanResult scan(const Path& source, const std::vector<std::string>& selected = {});

    // `from_device` drops cached pages first, so a verification reads what the storage holds.
    std::string _hash_file(const Path& path, const Progress& progress = {}, bool from_device = false);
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
    static void _write_json_atomic(const Path& path, const core::Json& content, const std::string& job_id);
    static Path destination_report_path(const Path& root, const std::string& job_id);
    void _persist(const core::Json& report);

    // Re-checks the copies of `report` in place and returns it.
    core::Json& verify_report(core::Json& report);
    core::Json run(const BackupConfig& cfg);

    const std::optional<std::string>& current_job_id() const { return _job_id; }

private:
    // Folders that received published names this run; synced once each before the run ends.
    void remember_published(const Path& folder);
    void sync_published_folders();

    EventCallback callback;
    std::atomic<bool> _pause{false};
    std::atomic<bool> _cancel{false};
    std::mutex flags_mutex_;
    std::condition_variable cancelled_;
    std::optional<Path> _journal_path;
    std::optional<std::string> _job_id;
    std::mutex journal_mutex_;
    core::fs::File journal_file_;
    std::mutex published_mutex_;
    std::set<Path> published_folders_;
};

}  // namespace veldan::engine
