#pragma once
// How far a run has come, in the bytes of its copies, so that progress moves with every block
// and not only when a file ends. The files behind the run count whole. In the file under way a
// copy stands as far as the passes it takes over the file: the source's hash read (shared by
// every copy), its write and, when it is read back now, its read-back, each pass an equal share
// of the file's bytes. A 200 MB clip read, written and read back is at 100 MB halfway through
// its write.
//
// Every change is announced at once as a `progress` event of the folder it moved. Safe to call
// from several threads: the read-backs of a fan-out report from their own.
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace veldan::engine {

class RunProgress {
public:
    using Announce = std::function<void(const core::Json& values)>;

    // `folders` are the run's backup folders as its events name them; `read_now` says of each
    // whether its copies are read back as they are written; `hashes_source` whether each file's
    // source is read once for its hash before it is copied; `folder_bytes` what one folder
    // receives over the run.
    RunProgress(std::vector<std::string> folders, std::vector<bool> read_now, bool hashes_source,
                std::uint64_t folder_bytes, Announce announce);

    // The next file, of `size` bytes, begins: nothing of it is done yet.
    void begin_file(std::uint64_t size);
    // `bytes` more of the source were hashed: every copy moves.
    void hashed(std::uint64_t bytes);
    // `bytes` more written to, or read back from, the copy in `folder`.
    void passed(std::size_t folder, std::uint64_t bytes);
    // The copy in `folder` is over, whatever became of it: it counts the whole file.
    void copy_over(std::size_t folder);
    // The file is over: every copy not yet over counts the whole file.
    void file_over();

private:
    std::uint64_t in_file(std::size_t folder) const;
    void announce(std::size_t folder);

    const std::vector<std::string> folders_;
    const std::vector<bool> read_now_;
    const bool hashes_source_;
    const std::uint64_t folder_bytes_;
    const Announce announce_;
    std::mutex mutex_;
    std::uint64_t size_ = 0;
    std::uint64_t hashed_ = 0;
    std::vector<std::uint64_t> passed_;
    std::vector<bool> over_;
    std::vector<std::uint64_t> folder_done_;
};

}  // namespace veldan::engine
