/*
 * Keeps each file's fields in parallel columns under one index and puts a ListedFile together
 * again on each read. Changing a returned entry therefore leaves the list as it was.
 */
#include "reports/pdf_file_list.hpp"

#include <algorithm>
#include <limits>

namespace veldan::reports {
namespace {

// Clamps instead of wrapping: -1 becomes 0 and 5000000000 becomes 4294967295.
std::uint32_t count(std::int64_t value) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

void FileList::push_back(const ListedFile& entry) {
    // Taken before sizes_ grows, since size() reads that column.
    const std::size_t index = size();
    keys_.push_back(entry.key);
    sizes_.push_back(entry.size);
    counts_.push_back({count(entry.ok), count(entry.total), count(entry.copies)});
    if (const auto bytes = core::sha256_bytes(entry.sha256)) {
        hashes_.push_back(*bytes);
    } else {
        // A placeholder that keeps hashes_ aligned with the other columns.
        hashes_.push_back({});
        unusual_.emplace(index, entry.sha256);
    }
}

ListedFile FileList::operator[](std::size_t index) const {
    ListedFile entry;
    entry.key = keys_[index];
    entry.size = sizes_.at(index);
    const Counts& counts = counts_.at(index);
    entry.ok = counts.ok;
    entry.total = counts.total;
    entry.copies = counts.copies;
    // Looked up first, because the bytes in hashes_ are only a placeholder for such an entry.
    if (const auto found = unusual_.find(index); found != unusual_.end()) {
        entry.sha256 = found->second;
        return entry;
    }
    entry.sha256 = core::sha256_text(hashes_.at(index));
    return entry;
}

// Raises only `total`: with 3 copies, 1 becomes 3 and 4 stays.
void FileList::count_at_least(std::int64_t copies) {
    for (Counts& counts : counts_) counts.total = std::max(counts.total, count(copies));
}

}  // namespace veldan::reports
