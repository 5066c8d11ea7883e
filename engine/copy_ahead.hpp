#pragma once
// Stages the copies of the files that come next while the run settles the current one.
//
// A small file costs little transfer and much waiting: opening, syncing and reading back
// each one in turn leaves the device idle between requests and pays one journal commit per
// sync. Many staged side by side share the device's queue; where one sync of the file system
// stands for a sync of each file, the files written meanwhile are made durable together by one
// sync, and each is read back from the device only after it.
// A large file is hashed from the source while it is copied, and read back while the next
// one is copied. Nothing is published here: the run settles every copy in its own order, on
// its own thread, with the events it always had.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/staging.hpp"

namespace veldan::engine {

// What the run settled before copying, as staging needs it.
struct AheadPlan {
    Path source;
    const SourceFiles* files = nullptr;
    std::vector<Path> roots;
    std::vector<bool> read_now;
    bool fanout = false;
    // Null when every source file is to be hashed; else the hashes given by the request.
    const ExpectedHashes* expected_hashes = nullptr;
    std::string job_id;
};

// One read of the source staged into the partial file of one folder, or of every folder in
// a fan-out.
struct CopyStage {
    StagedCopy copy;
    // Fan-out: the results of folders whose preparation failed, by backup folder.
    std::map<std::string, CopyResult> refused;
    // Something is already at a target: the run copies this file the usual way.
    bool declined = false;
    std::exception_ptr failure;
    // Progress owed to the run: folder index and bytes, in the order the blocks went.
    std::vector<std::pair<std::size_t, std::uint64_t>> steps;
    std::chrono::steady_clock::duration busy{};
    bool done = false;
};

struct SourceHash {
    std::string digest;
    ContentTexts second;  // the history's hashes of the same read
    bool unchanged = false;  // the source's status still matched the scan after hashing
    std::exception_ptr failure;
    bool done = false;
};

struct FileStage {
    SourceHash hash;
    std::uint64_t hashed = 0;  // bytes of the source hashed so far
    std::vector<CopyStage> copies;  // one per folder, or the one fan-out
    std::atomic<bool> abandoned{false};
    int unfinished = 0;  // tasks queued or running
    std::uint64_t cost = 0;
    bool large = false;
    std::size_t source_reads = 0;  // copies still to read the source, while it has its turn
    bool release_pages = false;
};

class CopyAhead {
public:
    CopyAhead(BackupEngine& engine, AheadPlan plan);
    // Stops what still runs and deletes every partial file not published.
    ~CopyAhead();
    CopyAhead(const CopyAhead&) = delete;
    CopyAhead& operator=(const CopyAhead&) = delete;

    // Stages file `index`, when not yet done, and the files after it that fit the window.
    void begin(std::size_t index);
    // The SHA-256 of the source of file `index`, once taken; throws what hashing threw. Until
    // then, each step of the hash read is handed to `report` on this thread as it comes.
    std::string source_hash(std::size_t index, bool& unchanged, ContentTexts& second, const Progress& report);
    // The copy staged for folder `folder` of file `index` (the fan-out when the run fans
    // out), or null when there is none.
    CopyStage* copy_for(std::size_t index, std::size_t folder);
    // Waits until `stage` is done, handing each progress step to `report` on this thread as
    // it comes.
    void follow(CopyStage& stage, const std::function<void(std::size_t folder, std::uint64_t bytes)>& report);
    // The run is done with file `index`: whatever of it was not settled is given up.
    void end(std::size_t index);

private:
    struct Task {
        FileStage* file = nullptr;
        std::function<void()> run;
    };
    // A staged copy written and closed, waiting for the sync of its folders' file systems.
    struct Unsynced {
        FileStage* file = nullptr;
        CopyStage* stage = nullptr;
        std::vector<std::size_t> folders;  // of each partial file, in order
        std::chrono::steady_clock::time_point started;
    };

    // The block buffers staging a file may fill.
    std::uint64_t cost_of(const SourceFile& item) const;
    void submit(std::size_t index);
    void post(FileStage& file, std::function<void()> run, bool urgent = false);
    // Starts the next file waiting for its turn at the source, when the source is free (called
    // with the lock held).
    void give_source_turn();
    // A read of the source by `file` is over; its last frees the source (with the lock held).
    void source_read_over(FileStage& file);
    // Stages the copies of file `index` (called with the lock held).
    void post_copies(std::size_t index, FileStage& file);
    void work(std::size_t number);
    WaitPoint wait_point(FileStage& file);
    void hash_source(std::size_t index, FileStage& file);
    void stage_copy(std::size_t index, FileStage& file, std::size_t folder);
    void stage_fanout(std::size_t index, FileStage& file);
    void record(CopyStage& stage, std::size_t folder, std::uint64_t bytes);
    void finish(CopyStage& stage, std::chrono::steady_clock::time_point started);
    // Whether a file of `item`'s size written to `folders` is made durable by the syncs of
    // their file systems rather than a sync of its own.
    bool synced_together(const SourceFile& item, const std::vector<std::size_t>& folders) const;
    // Writes the file staged in `stage` into its partial files and leaves them to the next sync.
    void write_for_sync(const SourceFile& item, core::fs::File in, FileStage& file, CopyStage& stage,
                        std::vector<std::size_t> folders, const char* writer_name, const WaitPoint& wait,
                        const std::function<void(std::uint64_t)>& on_block,
                        std::chrono::steady_clock::time_point started);
    // The syncing thread: syncs the file systems of what was written meanwhile, then has each
    // copy read back.
    void sync_volumes();
    // Reads back the partial files of `copy`; `failures`, by partial file, of their syncs.
    void check_synced(const Unsynced& copy, const std::vector<std::exception_ptr>& failures);

    BackupEngine& engine_;
    const AheadPlan plan_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable changed_;
    std::deque<Task> queue_;
    std::map<std::size_t, std::unique_ptr<FileStage>> stages_;
    std::size_t next_ = 0;
    std::uint64_t cost_in_flight_ = 0;
    std::size_t large_in_flight_ = 0;
    bool stopping_ = false;
    // By folder: its file system, or none where it could not be opened.
    std::vector<std::optional<core::fs::VolumeSync>> volumes_;
    std::vector<Unsynced> unsynced_;
    std::size_t running_ = 0;  // tasks being run
    std::atomic<bool> run_waiting_{false};  // the run waits for a staged copy
    // What the run waits for: only news of it wakes the run.
    std::atomic<const void*> awaited_{nullptr};
    // While it lives, the run waits for `what`; for a staged copy (`copy`), whatever waits for its
    // sync is synced at once meanwhile.
    class RunWait {
    public:
        RunWait(CopyAhead& ahead, const void* what, bool copy);
        ~RunWait();
        RunWait(const RunWait&) = delete;
        RunWait& operator=(const RunWait&) = delete;

    private:
        CopyAhead& ahead_;
    };
    std::condition_variable unsynced_added_;
    // The file whose reads have the source to themselves, and those waiting for their turn with
    // what starts them.
    FileStage* source_holder_ = nullptr;
    std::deque<std::pair<FileStage*, std::function<void()>>> awaiting_source_;
    // One copy's turn at the source, over once it has read the source or given up reading it.
    class SourceTurn {
    public:
        SourceTurn(CopyAhead& ahead, FileStage& file) : ahead_(ahead), file_(file) {}
        ~SourceTurn() { over(); }
        SourceTurn(const SourceTurn&) = delete;
        SourceTurn& operator=(const SourceTurn&) = delete;
        void over();

    private:
        CopyAhead& ahead_;
        FileStage& file_;
        bool over_ = false;
    };
    std::vector<std::thread> threads_;
    std::thread syncer_;
};

}  // namespace veldan::engine
