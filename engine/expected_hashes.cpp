#include "engine/expected_hashes.hpp"

#include <limits>
#include <stdexcept>

namespace veldan::engine {
namespace {

constexpr std::string_view DIGITS = "0123456789abcdef";
constexpr std::size_t DIGEST_BYTES = 32;

// The usual form of a hash: 64 lowercase hexadecimal digits. Any other text is kept as it is.
bool is_usual(std::string_view sha256) {
    return sha256.size() == 2 * DIGEST_BYTES && sha256.find_first_not_of(DIGITS) == std::string_view::npos;
}

std::string unpacked(std::string_view bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (const char byte : bytes) {
        const auto value = static_cast<unsigned char>(byte);
        out.push_back(DIGITS[value >> 4]);
        out.push_back(DIGITS[value & 0xF]);
    }
    return out;
}

}  // namespace

std::size_t ExpectedHashes::slot_of(const reports::TextKey& key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = static_cast<std::size_t>(key.low) & mask;
    while (slots_[slot] != 0 && !(entries_[slots_[slot] - 1].key == key)) slot = (slot + 1) & mask;
    return slot;
}

void ExpectedHashes::grow() {
    slots_.assign(slots_.empty() ? 16 : slots_.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        std::size_t slot = static_cast<std::size_t>(entries_[i].key.low) & mask;
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }
}

void ExpectedHashes::set(std::string_view relative, std::string_view sha256) {
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    Entry entry;
    entry.key = reports::text_key(relative);
    entry.usual = is_usual(sha256);
    if (entry.usual) {
        for (std::size_t i = 0; i < DIGEST_BYTES; ++i) {
            entry.packed[i] = static_cast<char>((DIGITS.find(sha256[2 * i]) << 4) | DIGITS.find(sha256[2 * i + 1]));
        }
    }
    const std::size_t slot = slot_of(entry.key);
    std::size_t number = slots_[slot];
    if (number == 0) {
        entries_.push_back(entry);
        number = entries_.size();
        slots_[slot] = static_cast<std::uint32_t>(number);
    } else {
        entries_[number - 1] = entry;
    }
    if (entry.usual) {
        unusual_.erase(number - 1);
    } else {
        unusual_[number - 1] = std::string(sha256);
    }
}

std::optional<std::string> ExpectedHashes::find(std::string_view relative) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint32_t number = slots_[slot_of(reports::text_key(relative))];
    if (number == 0) return std::nullopt;
    const Entry& entry = entries_[number - 1];
    if (!entry.usual) return unusual_.at(number - 1);
    return unpacked(std::string_view(entry.packed.data(), entry.packed.size()));
}

}  // namespace veldan::engine
