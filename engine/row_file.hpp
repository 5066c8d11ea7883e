#pragma once
// The rows of a run's long lists (one per file of the card), kept out of memory as they are
// made: a card of a hundred thousand files would otherwise hold hundreds of megabytes of report.
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace veldan::engine {

// Rows appended one at a time and read back in order, as MessagePack records in a file of
// `folder` that has no name (removed as soon as it is open, so that nothing is left behind
// however the program ends). Without such a file (no folder given, none could be made, or the
// disk filled up) the rows stay in memory, and nothing is lost.
class RowFile {
public:
    explicit RowFile(const std::filesystem::path& folder = {});
    ~RowFile();
    RowFile(const RowFile&) = delete;
    RowFile& operator=(const RowFile&) = delete;

    void append(const core::Json& row);
    std::size_t size() const { return count_; }
    void for_each(const core::RowVisitor& visit) const;
    // for_each, as the writers of reports take it; valid while this file lives.
    core::Rows rows() const;

private:
    // Moves the rows written so far into memory and closes the file.
    void keep_in_memory();

    mutable std::FILE* file_ = nullptr;
    std::vector<std::string> memory_;
    std::size_t count_ = 0;
};

}  // namespace veldan::engine
