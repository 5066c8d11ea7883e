#pragma once
// The only way documents leave the program as JSON. Members keep the order they were built
// in, integers stay 64-bit, and non-ASCII text is written as itself unless `ascii` asks for
// \u escapes.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace veldan::core {

using Json = nlohmann::ordered_json;

// One member per line, 2-space indent, LF, no final line break.
std::string json_pretty(const Json& value, bool ascii = false);
// One line with ", " between members and ": " between key and value.
std::string json_compact(const Json& value, bool ascii = false);
// The compact form of one object holding `head`'s members followed by `tail`'s (both objects),
// written without copying either: events carry whole reports.
std::string json_compact_joined(const Json& head, const Json& tail, bool ascii = false);
// Compact, with the members of every object sorted by key (byte order).
std::string json_canonical(const Json& value, bool ascii = false);

// Parses UTF-8 JSON text; throws nlohmann::json::exception on bad input.
Json json_parse(const std::string& text);

// The text member `key` of `object`: empty when `object` is no object, or the member is missing
// or not a string.
std::string string_member(const Json& object, std::string_view key);

// The elements of a long list handed one at a time, from memory or from disk: a report of many
// thousand files is written without being held.
using RowVisitor = std::function<void(const Json& row)>;
using Rows = std::function<void(const RowVisitor& visit)>;
// The elements of `list`; none when it is not an array.
Rows rows_in(const Json& list);

}  // namespace veldan::core
