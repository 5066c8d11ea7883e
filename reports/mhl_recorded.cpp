/*
 * Keeps one hash per path compactly: the index turns a path's key into a number, the number picks
 * a fixed-size entry, and the entry points at a slice of one string shared by all digests.
 * Recording appends to that string; looking up cuts the slice out and spells it as text again.
 */
#include "reports/mhl_recorded.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace veldan::reports {
void RecordedFiles::record(std::string_view path, HashFormat format, std::string_view text,
                           std::optional<std::uint64_t> size) {
    Entry entry;
    entry.format = format;
    entry.sized = size.has_value();
    entry.size = size.value_or(0);
    const auto bytes = digest_bytes(format, text);
    // Packed only when the bytes give back this exact text: a hexadecimal digest in capitals stays
    // as its letters, so find() returns it as recorded.
    entry.packed = bytes && digest_text(format, *bytes) == text;
    const std::string_view kept = entry.packed ? std::string_view(*bytes) : text;
    // Checked before any member changes, so a throw leaves the earlier records intact; the
    // narrowing casts below rely on it.
    if (texts_.size() + kept.size() > std::numeric_limits<std::uint32_t>::max() ||
        kept.size() > std::numeric_limits<std::uint16_t>::max()) {
        throw std::length_error("histórico ASC MHL grande demais");
    }
    entry.text_at = static_cast<std::uint32_t>(texts_.size());
    entry.text_size = static_cast<std::uint16_t>(kept.size());
    texts_.append(kept);
    const std::size_t number = index_.place(text_key(path));
    // A number equal to the entry count marks a new key, so numbers and entries must grow
    // together.
    if (number == entries_.size()) {
        entries_.push_back(entry);
    } else {
        entries_[number] = entry;
    }
}

std::string RecordedFiles::text_of(const Entry& entry) const {
    const std::string_view kept = std::string_view(texts_).substr(entry.text_at, entry.text_size);
    return entry.packed ? digest_text(entry.format, kept) : std::string(kept);
}

std::optional<RecordedHash> RecordedFiles::find(std::string_view path) const {
    const auto number = index_.find(text_key(path));
    if (!number) return std::nullopt;
    const Entry& entry = entries_[*number];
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
