#pragma once
// The free-space and write rules checked for every backup folder before anything is copied.
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/errors.hpp"

namespace veldan::engine {

// 1% of the bytes to copy, kept between 256 KiB and 16 MiB.
std::uint64_t free_space_margin(std::uint64_t total_bytes);
// 1234567 as "1,234,567".
std::string grouped_digits(std::uint64_t value);
// The refusal of a folder whose volume has no room, with the numbers behind it.
class SpaceError : public core::BackupInputError {
public:
    SpaceError(const std::filesystem::path& containing, std::uint64_t free, std::uint64_t needed);
    const std::filesystem::path& containing() const { return containing_; }
    std::uint64_t free() const { return free_; }
    std::uint64_t needed() const { return needed_; }

private:
    std::filesystem::path containing_;
    std::uint64_t free_;
    std::uint64_t needed_;
};

// Throws SpaceError when the volume holding `containing` has no room for `total_bytes` plus
// the margin.
void check_free_space(const std::filesystem::path& containing, std::uint64_t total_bytes);
// Throws BackupInputError when nothing can be created in the existing folder `folder`: a
// read-only file system, or a folder this process may not write into.
void check_writable(const std::filesystem::path& folder);

}  // namespace veldan::engine
