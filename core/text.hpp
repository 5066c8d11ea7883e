#pragma once
// All Unicode work of the program. Strings are UTF-8.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veldan::core {

// Full Unicode case folding (for case-insensitive comparisons).
std::string casefold(std::string_view text);
// Unicode lower and upper case, locale-independent.
std::string lower(std::string_view text);
std::string upper(std::string_view text);
// Compatibility decomposition.
std::string nfkd(std::string_view text);
// Leading and trailing Unicode white space removed.
std::string trim(std::string_view text);
// Number of code points.
std::size_t code_point_count(std::string_view text);

std::u32string to_code_points(std::string_view text);
std::string from_code_points(std::u32string_view code_points);

// The Windows-1252 byte of one code point, or nothing when the code page lacks it.
std::optional<std::uint8_t> cp1252_byte(char32_t code_point);

}  // namespace veldan::core
