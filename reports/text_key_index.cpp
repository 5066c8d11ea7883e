#include "reports/text_key_index.hpp"

#include <limits>
#include <stdexcept>

namespace veldan::reports {

std::size_t TextKeyIndex::slot_of(const TextKey& key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = static_cast<std::size_t>(key.low) & mask;
    while (slots_[slot] != 0 && !(keys_[slots_[slot] - 1] == key)) slot = (slot + 1) & mask;
    return slot;
}

void TextKeyIndex::grow() {
    slots_.assign(slots_.empty() ? 16 : slots_.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        std::size_t slot = static_cast<std::size_t>(keys_[i].low) & mask;
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }
}

std::optional<std::size_t> TextKeyIndex::find(const TextKey& key) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint32_t number = slots_[slot_of(key)];
    if (number == 0) return std::nullopt;
    return number - 1;
}

std::size_t TextKeyIndex::place(const TextKey& key) {
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    const std::size_t slot = slot_of(key);
    if (slots_[slot] != 0) return slots_[slot] - 1;
    if (keys_.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("índice de caminhos cheio");
    keys_.push_back(key);
    slots_[slot] = static_cast<std::uint32_t>(keys_.size());
    return keys_.size() - 1;
}

}  // namespace veldan::reports
