#include "reports/pdf_file_list.hpp"

#include <algorithm>

namespace veldan::reports {
namespace {

constexpr std::string_view DIGITS = "0123456789abcdef";
constexpr std::size_t DIGEST_BYTES = 32;

bool is_usual(std::string_view sha256) {
    return sha256.size() == 2 * DIGEST_BYTES && sha256.find_first_not_of(DIGITS) == std::string_view::npos;
}

}  // namespace

void FileList::push_back(const ListedFile& entry) {
    const std::size_t index = size();
    keys_.push_back(entry.key);
    sizes_.push_back(entry.size);
    counts_.push_back({entry.ok, entry.total, entry.copies});
    if (is_usual(entry.sha256)) {
        for (std::size_t i = 0; i < entry.sha256.size(); i += 2) {
            hashes_.push_back(static_cast<char>((DIGITS.find(entry.sha256[i]) << 4) | DIGITS.find(entry.sha256[i + 1])));
        }
    } else {
        hashes_.append(DIGEST_BYTES, '\0');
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
    if (const auto found = unusual_.find(index); found != unusual_.end()) {
        entry.sha256 = found->second;
        return entry;
    }
    entry.sha256.reserve(2 * DIGEST_BYTES);
    for (std::size_t i = index * DIGEST_BYTES; i < (index + 1) * DIGEST_BYTES; ++i) {
        const auto byte = static_cast<unsigned char>(hashes_[i]);
        entry.sha256.push_back(DIGITS[byte >> 4]);
        entry.sha256.push_back(DIGITS[byte & 0xF]);
    }
    return entry;
}

void FileList::count_at_least(std::int64_t copies) {
    for (Counts& counts : counts_) counts.total = std::max(counts.total, copies);
}

}  // namespace veldan::reports
