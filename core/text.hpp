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

// True when `text` is well-formed UTF-8 (no stray bytes, overlong forms or surrogates).
bool is_valid_utf8(std::string_view text);
// The longest start of `text` of at most `max_bytes` bytes that does not cut a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);
// The longest file name a folder entry may have, in bytes.
inline constexpr std::size_t MAX_NAME_BYTES = 255;
// `name` followed by `suffix`, the name shortened (never inside a character) so that the whole
// stays within MAX_NAME_BYTES.
std::string name_with_suffix(std::string_view name, std::string_view suffix);

std::u32string to_code_points(std::string_view text);
std::string from_code_points(std::u32string_view code_points);

// The Windows-1252 byte of one code point, or nothing when the code page lacks it.
std::optional<std::uint8_t> cp1252_byte(char32_t code_point);

}  // namespace veldan::core
