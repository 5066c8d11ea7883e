#include "engine/copy_ahead.hpp"
#include "engine/copy_cause.hpp"

#include <pthread.h>

#include <algorithm>
#include <system_error>

#include "core/errors.hpp"
#include "core/fs.hpp"
#include "engine/buffers.hpp"

namespace veldan::engine {
namespace {

// Enough files in flight for their syncs and reads to keep the device busy.
constexpr std::size_t WORKERS = 8;
constexpr std::size_t MAX_FILES_AHEAD = 128;
// Copies written before their file system is synced for all of them: as many as that, or what
// was written by the time the run waits for one of them or nothing more is being written.
constexpr std::size_t SYNC_BATCH = 64;
// Block buffers the staged files may fill at once, each counted as one block, or as the file's
// size when smaller.
constexpr std::uint64_t BUFFER_BUDGET = 40ull << 20;
// Files of several blocks in flight: the one being settled and the next.
constexpr std::size_t MAX_LARGE_AHEAD = 2;
// A file at least this large has the source to itself, one after another in the run's order:
// reading the next beside it would only delay its end, and its read-back would then follow the
// last read of the card instead of overlapping the next file's. Smaller ones are read side by
// side, which keeps a fast disk's queue fuller.
constexpr std::uint64_t OWN_TURN_FROM = 64ull << 20;

// Thrown at the wait point of a stage the run gave up; never leaves the staging threads.
struct Abandoned {};

}  // namespace

CopyAhead::CopyAhead(BackupEngine& engine, AheadPlan plan) : engine_(engine), plan_(std::move(plan)) {
    // Opened before anything is written: a sync then also tells of a write there that failed.
    for (const auto& root : plan_.roots) {
        try {
            volumes_.emplace_back(core::fs::VolumeSync(root));
        } catch (const std::system_error&) {
            volumes_.emplace_back();
        }
    }
    for (std::size_t i = 0; i < WORKERS; ++i) threads_.emplace_back(&CopyAhead::work, this, i);
    syncer_ = std::thread(&CopyAhead::sync_volumes, this);
}

CopyAhead::~CopyAhead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        queue_.clear();
        unsynced_.clear();
        awaiting_source_.clear();
        for (auto& [index, file] : stages_) file->abandoned = true;
    }
    work_.notify_all();
    unsynced_added_.notify_all();
    for (auto& thread : threads_) thread.join();
    syncer_.join();
    for (auto& [index, file] : stages_) {
        for (auto& copy : file->copies) remove_partials(copy.copy);
    }
}

std::uint64_t CopyAhead::cost_of(const SourceFile& item) const {
    const std::uint64_t folders = plan_.roots.size();
    const bool fanout = plan_.fanout && folders >= 2;
    // The source's hash takes a block, and a spare one to read the next into when larger than a
    // block; a copy takes the same two, and a fan-out one more per read-back. A file's copies
    // start when its hash is over, so the two never hold their blocks at the same time.
    const bool large = item.size > BLOCK_SIZE;
    const std::uint64_t hash_blocks = plan_.expected_hashes ? 0 : large ? 2 : 1;
    const std::uint64_t copy_blocks = fanout ? (large ? 2 : 1) + folders : folders * (large ? 2 : 1);
    return std::min<std::uint64_t>(item.size, BLOCK_SIZE) * std::max(hash_blocks, copy_blocks);
}

void CopyAhead::begin(std::size_t index) {
    std::lock_guard lock(mutex_);
    const auto& files = *plan_.files;
    while (next_ < files.size()) {
        if (next_ > index) {
            const bool large = files[next_].size > BLOCK_SIZE;
            if (next_ - index >= MAX_FILES_AHEAD || cost_in_flight_ + cost_of(files[next_]) > BUFFER_BUDGET ||
                (large && large_in_flight_ >= MAX_LARGE_AHEAD)) {
                break;
            }
        }
        submit(next_++);
    }
}

void CopyAhead::submit(std::size_t index) {
    const SourceFile& item = (*plan_.files)[index];
    auto owned = std::make_unique<FileStage>();
    FileStage& file = *owned;
    const std::size_t folders = plan_.roots.size();
    file.cost = cost_of(item);
    file.large = item.size > BLOCK_SIZE;
    file.release_pages = item.size > KEEP_PAGES_UP_TO;
    cost_in_flight_ += file.cost;
    if (file.large) ++large_in_flight_;
    stages_.emplace(index, std::move(owned));

    const bool fanout = plan_.fanout && folders >= 2;
    std::function<void()> start;
    if (plan_.expected_hashes) {
        // A file without its hash fails before any copy; there is nothing to stage.
        const auto found = plan_.expected_hashes->find(item.relative);
        if (!found || found->size() != 64) return;
        file.copies.resize(fanout ? 1 : folders);
        start = [this, index, &file] { post_copies(index, file); };
    } else {
        // The copy is staged once the hash read is over: two reads of the card taken at the same
        // moment would be one read of the device, and a flaky reader's bytes would then agree
        // with themselves.
        file.copies.resize(fanout ? 1 : folders);
        start = [this, index, &file] { post(file, [this, index, &file] { hash_source(index, file); }); };
    }
    if (item.size < OWN_TURN_FROM) return start();
    ++file.unfinished;
    awaiting_source_.push_back({&file, [this, &file, start] {
                                    --file.unfinished;
                                    start();
                                }});
    give_source_turn();
}

void CopyAhead::give_source_turn() {
    if (source_holder_ || awaiting_source_.empty()) return;
    auto [file, start] = std::move(awaiting_source_.front());
    awaiting_source_.pop_front();
    source_holder_ = file;
    start();
}

void CopyAhead::source_read_over(FileStage& file) {
    if (source_holder_ != &file) return;
    if (file.source_reads > 0 && --file.source_reads > 0) return;
    source_holder_ = nullptr;
    give_source_turn();
}

void CopyAhead::post_copies(std::size_t index, FileStage& file) {
    file.source_reads = file.copies.size();
    if (plan_.fanout && plan_.roots.size() >= 2) {
        post(file, [this, index, &file] { stage_fanout(index, file); }, true);
    } else {
        for (std::size_t f = 0; f < plan_.roots.size(); ++f) {
            post(file, [this, index, &file, f] { stage_copy(index, file, f); }, true);
        }
    }
}

void CopyAhead::post(FileStage& file, std::function<void()> run, bool urgent) {
    ++file.unfinished;
    // A copy goes before the hashes of later files: the run waits for it first.
    if (urgent) {
        queue_.push_front({&file, std::move(run)});
    } else {
        queue_.push_back({&file, std::move(run)});
    }
    work_.notify_one();
}

void CopyAhead::work(std::size_t number) {
    // The system keeps at most 15 characters of a thread name.
    pthread_setname_np(pthread_self(), ("VELDAN-Adiante_" + std::to_string(number)).substr(0, 15).c_str());
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
            ++running_;
        }
        task.run();
        if (task.file->release_pages) release_buffer_pages();
        bool idle = false;
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            --task.file->unfinished;
            idle = --running_ == 0 && queue_.empty();
            wake = awaited_ == task.file;
        }
        if (wake) changed_.notify_one();
        if (idle) unsynced_added_.notify_one();
    }
}

WaitPoint CopyAhead::wait_point(FileStage& file) {
    return [this, &file] {
        if (file.abandoned) throw Abandoned();
        engine_.checkpoint();
    };
}

void CopyAhead::hash_source(std::size_t index, FileStage& file) {
    const SourceFile& item = (*plan_.files)[index];
    const Path path = plan_.source / item.relative;
    SourceHash result;
    try {
        const auto hashed = [&](std::uint64_t n) {
            bool wake = false;
            {
                std::lock_guard lock(mutex_);
                file.hashed += n;
                wake = awaited_ == &file;
            }
            if (wake) changed_.notify_one();
        };
        result.digest =
            engine_.hash_with(path, hashing_buffer(), copy_buffer(), hashed, true, wait_point(file), &result.second);
        result.unchanged = BackupEngine::_stat_matches(path, item);
    } catch (const Abandoned&) {
    } catch (...) {
        result.failure = std::current_exception();
    }
    result.done = true;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // A file whose hash failed or changed fails before any copy: nothing to stage.
        const bool copy = !result.failure && result.unchanged && !file.abandoned && !stopping_;
        file.hash = std::move(result);
        if (copy) {
            post_copies(index, file);
        } else {
            source_read_over(file);
        }
        wake = awaited_ == &file;
    }
    if (wake) changed_.notify_one();
}

void CopyAhead::stage_copy(std::size_t index, FileStage& file, std::size_t folder) {
    const auto started = std::chrono::steady_clock::now();
    const SourceFile& item = (*plan_.files)[index];
    CopyStage& stage = file.copies[folder];
    const Path& root = plan_.roots[folder];
    const Path source = plan_.source / item.relative;
    const Path target = root / item.relative;
    const WaitPoint wait = wait_point(file);
    SourceTurn turn(*this, file);
    try {
        wait();
        if (engine_.target_status(root, target).kind != core::fs::Kind::missing) {
            stage.declined = true;
        } else {
            BackupEngine::check_target_folder(target.parent_path());
            core::fs::File in = core::fs::File::open_read_from_device(source);
            engine_.add_partial(stage.copy, root, target, plan_.job_id, plan_.read_now[folder], item.size >= BLOCK_SIZE);
            const auto on_block = [&](std::uint64_t n) {
                const auto& failure = stage.copy.partials.front().write_failure;
                if (failure) std::rethrow_exception(failure);
                record(stage, folder, n);
            };
            if (synced_together(item, {folder})) {
                return write_for_sync(item, std::move(in), file, stage, {folder}, "VELDAN-Copia", wait, on_block,
                                      started);
            }
            engine_.stage_partials(std::move(in), source, item, stage.copy, "VELDAN-Copia", wait, on_block,
                                   [&](std::size_t, std::uint64_t n) { record(stage, folder, n); },
                                   [&] { turn.over(); });
        }
    } catch (const Abandoned&) {
    } catch (...) {
        stage.failure = std::current_exception();
    }
    finish(stage, started);
}

void CopyAhead::stage_fanout(std::size_t index, FileStage& file) {
    const auto started = std::chrono::steady_clock::now();
    const SourceFile& item = (*plan_.files)[index];
    CopyStage& stage = file.copies.front();
    const Path source = plan_.source / item.relative;
    const WaitPoint wait = wait_point(file);
    SourceTurn turn(*this, file);
    std::vector<std::size_t> folder_of;
    try {
        for (std::size_t f = 0; f < plan_.roots.size(); ++f) {
            const Path& root = plan_.roots[f];
            const Path target = root / item.relative;
            wait();
            try {
                if (engine_.target_status(root, target).kind != core::fs::Kind::missing) {
                    stage.declined = true;
                    break;
                }
                BackupEngine::check_target_folder(target.parent_path());
                engine_.add_partial(stage.copy, root, target, plan_.job_id, plan_.read_now[f], item.size >= BLOCK_SIZE);
                folder_of.push_back(f);
            } catch (const core::BackupInputError&) {
                stage.refused[core::fs::native(root)] = failed_copy(std::current_exception(), source, root, target);
            } catch (const std::system_error&) {
                stage.refused[core::fs::native(root)] = failed_copy(std::current_exception(), source, root, target);
            }
        }
        if (!stage.declined && !stage.copy.partials.empty()) {
            const auto on_block = [&](std::uint64_t n) {
                for (std::size_t i = 0; i < folder_of.size(); ++i) {
                    if (!stage.copy.partials[i].write_failure) record(stage, folder_of[i], n);
                }
            };
            core::fs::File in = core::fs::File::open_read_from_device(source);
            if (synced_together(item, folder_of)) {
                return write_for_sync(item, std::move(in), file, stage, folder_of, "VELDAN-Gravacao", wait, on_block,
                                      started);
            }
            engine_.stage_partials(std::move(in), source, item, stage.copy, "VELDAN-Gravacao", wait, on_block,
                                   [&](std::size_t partial, std::uint64_t n) { record(stage, folder_of[partial], n); },
                                   [&] { turn.over(); });
        }
    } catch (const Abandoned&) {
    } catch (...) {
        stage.failure = std::current_exception();
    }
    finish(stage, started);
}

bool CopyAhead::synced_together(const SourceFile& item, const std::vector<std::size_t>& folders) const {
    // A file of several blocks costs its transfer, beside which its own sync is little.
    if (item.size > BLOCK_SIZE) return false;
    return std::all_of(folders.begin(), folders.end(),
                       [&](std::size_t f) { return volumes_[f] && volumes_[f]->covers_files(); });
}

void CopyAhead::write_for_sync(const SourceFile& item, core::fs::File in, FileStage& file, CopyStage& stage,
                               std::vector<std::size_t> folders, const char* writer_name, const WaitPoint& wait,
                               const std::function<void(std::uint64_t)>& on_block,
                               std::chrono::steady_clock::time_point started) {
    std::optional<WriterPool> pool;
    engine_.write_partials(std::move(in), plan_.source / item.relative, item, stage.copy, writer_name, wait, on_block,
                           pool);
    for (auto& partial : stage.copy.partials) close_partial(partial);
    bool due = false;
    {
        std::lock_guard lock(mutex_);
        // The copy stays unfinished until its read-back after the sync.
        ++file.unfinished;
        unsynced_.push_back({&file, &stage, std::move(folders), started});
        due = unsynced_.size() >= SYNC_BATCH || run_waiting_;
    }
    if (due) unsynced_added_.notify_one();
}

void CopyAhead::sync_volumes() {
    pthread_setname_np(pthread_self(), "VELDAN-Sincron");
    for (;;) {
        std::vector<Unsynced> batch;
        {
            std::unique_lock lock(mutex_);
            unsynced_added_.wait(lock, [this] {
                return stopping_ || unsynced_.size() >= SYNC_BATCH ||
                       (!unsynced_.empty() && (run_waiting_.load() || (queue_.empty() && running_ == 0)));
            });
            if (stopping_) return;
            batch.swap(unsynced_);
        }
        // Each file system once for everything written there until now.
        std::map<std::uint64_t, std::exception_ptr> synced;
        for (const auto& copy : batch) {
            for (const std::size_t f : copy.folders) {
                core::fs::VolumeSync& volume = *volumes_[f];
                if (synced.contains(volume.device())) continue;
                try {
                    volume.sync();
                    synced[volume.device()] = nullptr;
                } catch (const std::system_error&) {
                    synced[volume.device()] = std::current_exception();
                }
            }
        }
        {
            std::lock_guard lock(mutex_);
            for (auto& copy : batch) {
                std::vector<std::exception_ptr> failures;
                for (const std::size_t f : copy.folders) failures.push_back(synced[volumes_[f]->device()]);
                queue_.push_front({copy.file, [this, copy, failures] { check_synced(copy, failures); }});
            }
        }
        work_.notify_all();
    }
}

void CopyAhead::check_synced(const Unsynced& copy, const std::vector<std::exception_ptr>& failures) {
    CopyStage& stage = *copy.stage;
    const WaitPoint wait = wait_point(*copy.file);
    try {
        for (std::size_t i = 0; i < stage.copy.partials.size(); ++i) {
            PartialFile& partial = stage.copy.partials[i];
            // A file system whose sync failed holds no copy that can be trusted to be there.
            if (failures[i] && !partial.write_failure) partial.write_failure = failures[i];
            const std::size_t folder = copy.folders[i];
            engine_.check_partial(stage.copy, partial, copy_buffer(), nullptr, wait,
                                  [&](std::uint64_t n) { record(stage, folder, n); });
        }
    } catch (const Abandoned&) {
    } catch (...) {
        stage.failure = std::current_exception();
    }
    finish(stage, copy.started);
}

void CopyAhead::record(CopyStage& stage, std::size_t folder, std::uint64_t bytes) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        stage.steps.emplace_back(folder, bytes);
        wake = awaited_ == &stage;
    }
    if (wake) changed_.notify_one();
}

void CopyAhead::finish(CopyStage& stage, std::chrono::steady_clock::time_point started) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        stage.busy = std::chrono::steady_clock::now() - started;
        stage.done = true;
        wake = awaited_ == &stage;
    }
    if (wake) changed_.notify_one();
}

std::string CopyAhead::source_hash(std::size_t index, bool& unchanged, ContentTexts& second,
                                   const Progress& report) {
    std::unique_lock lock(mutex_);
    FileStage& file = *stages_.at(index);
    const RunWait waiting(*this, &file, false);
    std::uint64_t seen = 0;
    for (;;) {
        if (file.hashed > seen) {
            const std::uint64_t step = file.hashed - seen;
            seen = file.hashed;
            lock.unlock();
            report(step);
            lock.lock();
        }
        if (file.hash.done) break;
        changed_.wait(lock);
    }
    if (file.hash.failure) std::rethrow_exception(file.hash.failure);
    unchanged = file.hash.unchanged;
    second = file.hash.second;
    return file.hash.digest;
}

CopyStage* CopyAhead::copy_for(std::size_t index, std::size_t folder) {
    std::lock_guard lock(mutex_);
    auto& copies = stages_.at(index)->copies;
    if (copies.empty()) return nullptr;
    return &copies[copies.size() == 1 ? 0 : folder];
}

void CopyAhead::follow(CopyStage& stage,
                       const std::function<void(std::size_t folder, std::uint64_t bytes)>& report) {
    std::size_t seen = 0;
    std::unique_lock lock(mutex_);
    const RunWait waiting(*this, &stage, true);
    for (;;) {
        while (seen < stage.steps.size()) {
            const auto step = stage.steps[seen++];
            lock.unlock();
            report(step.first, step.second);
            lock.lock();
        }
        if (stage.done) return;
        changed_.wait(lock);
    }
}

void CopyAhead::SourceTurn::over() {
    if (over_) return;
    over_ = true;
    std::lock_guard lock(ahead_.mutex_);
    ahead_.source_read_over(file_);
}

CopyAhead::RunWait::RunWait(CopyAhead& ahead, const void* what, bool copy) : ahead_(ahead) {
    ahead_.awaited_ = what;
    if (!copy) return;
    ahead_.run_waiting_ = true;
    ahead_.unsynced_added_.notify_one();
}

CopyAhead::RunWait::~RunWait() {
    ahead_.awaited_ = nullptr;
    ahead_.run_waiting_ = false;
}

void CopyAhead::end(std::size_t index) {
    std::unique_ptr<FileStage> file;
    {
        std::unique_lock lock(mutex_);
        const auto found = stages_.find(index);
        if (found == stages_.end()) return;
        FileStage& stage = *found->second;
        stage.abandoned = true;
        const RunWait waiting(*this, &stage, true);
        changed_.wait(lock, [&] { return stage.unfinished == 0; });
        cost_in_flight_ -= stage.cost;
        if (stage.large) --large_in_flight_;
        file = std::move(found->second);
        stages_.erase(found);
    }
    for (auto& copy : file->copies) remove_partials(copy.copy);
}

}  // namespace veldan::engine
