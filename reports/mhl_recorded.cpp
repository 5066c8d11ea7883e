#include "reports/mhl_recorded.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace veldan::reports {
std::size_t RecordedFiles::slot_of(const TextKey& key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = static_cast<std::size_t>(key.low) & mask;
    while (slots_[slot] != 0 && !(entries_[slots_[slot] - 1].key == key)) slot = (slot + 1) & mask;
    return slot;
}

void RecordedFiles::grow() {
    slots_.assign(slots_.empty() ? 16 : slots_.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::size_t slot = static_cast<std::size_t>(entries_[i].key.low) & mask;
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }
}

void RecordedFiles::record(std::string_view path, HashFormat format, std::string_view text,
                           std::optional<std::uint64_t> size) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    Entry entry;
    entry.key = text_key(path);
    entry.format = format;
    entry.sized = size.has_value();
    entry.size = size.value_or(0);
    const auto bytes = digest_bytes(format, text);
    entry.packed = bytes && digest_text(format, *bytes) == text;
    const std::string_view kept = entry.packed ? std::string_view(*bytes) : text;
    if (texts_.size() + kept.size() > std::numeric_limits<std::uint32_t>::max() ||
        kept.size() > std::numeric_limits<std::uint16_t>::max()) {
        throw std::length_error("histórico ASC MHL grande demais");
    }
    entry.text_at = static_cast<std::uint32_t>(texts_.size());
    entry.text_size = static_cast<std::uint16_t>(kept.size());
    texts_.append(kept);
    const std::size_t slot = slot_of(entry.key);
    if (slots_[slot] != 0) {
        entries_[slots_[slot] - 1] = entry;
        return;
    }
    entries_.push_back(entry);
    slots_[slot] = static_cast<std::uint32_t>(entries_.size());
}

std::string RecordedFiles::text_of(const Entry& entry) const {
    const std::string_view kept = std::string_view(texts_).substr(entry.text_at, entry.text_size);
    return entry.packed ? digest_text(entry.format, kept) : std::string(kept);
}

std::optional<RecordedHash> RecordedFiles::find(std::string_view path) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint32_t number = slots_[slot_of(text_key(path))];
    if (number == 0) return std::nullopt;
    const Entry& entry = entries_[number - 1];
    return RecordedHash{entry.format, text_of(entry),
                        entry.sized ? std::optional<std::uint64_t>(entry.size) : std::nullopt};
}

std::vector<HashFormat> RecordedFiles::formats() const {
    std::vector<HashFormat> found;
    for (const Entry& entry : entries_) {
        if (std::find(found.begin(), found.end(), entry.format) == found.end()) found.push_back(entry.format);
    }
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace veldan::reports
