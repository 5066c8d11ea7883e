/*
 * Turns the byte counts of hashing, writing and reading back into a progress event per folder.
 * Each file starts with begin_file, moves through hashed and passed, and ends with copy_over or
 * file_over, which bank its size in folder_done_; a copy not ended before the next begin_file
 * loses its share. One mutex guards the counters, and announce_ runs while it is held, so the
 * callback must not call back into this object.
 */
#include "engine/run_progress.hpp"

#include <algorithm>

namespace veldan::engine {

RunProgress::RunProgress(std::vector<std::string> folders, std::vector<bool> read_now, bool hashes_source,
                         std::uint64_t folder_bytes, Announce announce)
    : folders_(std::move(folders)),
      read_now_(std::move(read_now)),
      hashes_source_(hashes_source),
      folder_bytes_(folder_bytes),
      announce_(std::move(announce)),
      passed_(folders_.size(), 0),
      over_(folders_.size(), false),
      folder_done_(folders_.size(), 0) {}

void RunProgress::begin_file(std::uint64_t size) {
    std::lock_guard lock(mutex_);
    size_ = size;
    hashed_ = 0;
    std::fill(passed_.begin(), passed_.end(), 0);
    std::fill(over_.begin(), over_.end(), false);
}

void RunProgress::hashed(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    hashed_ += bytes;
    for (std::size_t f = 0; f < folders_.size(); ++f) announce(f);
}

void RunProgress::passed(std::size_t folder, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    passed_[folder] += bytes;
    announce(folder);
}

void RunProgress::copy_over(std::size_t folder) {
    std::lock_guard lock(mutex_);
    // Ending a copy twice, here or later in file_over, would bank the file's size twice.
    if (over_[folder]) return;
    over_[folder] = true;
    folder_done_[folder] += size_;
    announce(folder);
}

void RunProgress::file_over() {
    std::lock_guard lock(mutex_);
    for (std::size_t f = 0; f < folders_.size(); ++f) {
        if (over_[f]) continue;
        over_[f] = true;
        folder_done_[f] += size_;
        announce(f);
    }
}

// A retry writes again, and a copy found already there is hashed where it lies: the passes of
// one copy never count for more than the file.
std::uint64_t RunProgress::in_file(std::size_t folder) const {
    if (over_[folder]) return 0;
    // At least 1, for the write, so the division is always defined. With three passes over 200
    // bytes, 200 hashed and a retry bringing passed_ to 500 give 700 / 3 = 233, held to 200.
    const std::uint64_t passes = (hashes_source_ ? 1 : 0) + 1 + (read_now_[folder] ? 1 : 0);
    return std::min(size_, (hashed_ + passed_[folder]) / passes);
}

// Expects mutex_ to be held by the caller.
void RunProgress::announce(std::size_t folder) {
    std::uint64_t done = 0;
    for (std::size_t f = 0; f < folders_.size(); ++f) done += folder_done_[f] + in_file(f);
    const std::uint64_t work = folder_bytes_ * folders_.size();
    announce_(core::Json{{"done", std::min(done, work)},
                         {"total", work},
                         {"destination", folders_[folder]},
                         {"destination_done", std::min(folder_done_[folder] + in_file(folder), folder_bytes_)},
                         {"destination_total", folder_bytes_}});
}

}  // namespace veldan::engine
