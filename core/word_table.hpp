#pragma once
// A closed set of values and the words a format stores them as, read both ways: the one place
// where such a value becomes text and text becomes the value again.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace veldan::core {

template <typename Value, std::size_t N>
class WordTable {
public:
    constexpr explicit WordTable(std::array<std::pair<Value, std::string_view>, N> entries) : entries_(entries) {}

    // Empty for a value the table does not hold.
    constexpr std::string_view word(Value value) const {
        for (const auto& [known, text] : entries_) {
            if (known == value) return text;
        }
        return {};
    }
    // Nothing for a word the table does not hold; words are compared exactly.
    constexpr std::optional<Value> value(std::string_view text) const {
        for (const auto& [known, word] : entries_) {
            if (word == text) return known;
        }
        return std::nullopt;
    }

private:
    std::array<std::pair<Value, std::string_view>, N> entries_;
};

}  // namespace veldan::core
