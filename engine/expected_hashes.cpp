#include "engine/expected_hashes.hpp"

namespace veldan::engine {

void ExpectedHashes::set(std::string_view relative, std::string_view sha256) {
    Entry entry;
    const auto bytes = core::sha256_bytes(sha256);
    entry.usual = bytes.has_value();
    if (bytes) entry.packed = *bytes;
    const std::size_t number = index_.place(reports::text_key(relative));
    if (number == entries_.size()) {
        entries_.push_back(entry);
    } else {
        entries_[number] = entry;
    }
    if (entry.usual) {
        unusual_.erase(number);
    } else {
        unusual_[number] = std::string(sha256);
    }
}

std::optional<std::string> ExpectedHashes::find(std::string_view relative) const {
    const auto number = index_.find(reports::text_key(relative));
    if (!number) return std::nullopt;
    const Entry& entry = entries_[*number];
    if (!entry.usual) return unusual_.at(*number);
    return core::sha256_text(entry.packed);
}

}  // namespace veldan::engine
