#pragma once
// Lenient reading of the report document for the PDF layout. The document is our own JSON,
// but a job loaded from an older database or a run that stopped early may lack members or
// carry nulls, and a client report must still come out: absent, null or mistyped members read
// as empty.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace veldan::reports::fields {

// The member `key` of `object`, or nullptr when `object` is no object or has no such member.
inline const core::Json* member(const core::Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A value as text: strings as they are, null as empty, anything else in compact JSON.
inline std::string text(const core::Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return value.dump();
}

inline std::string text(const core::Json& object, std::string_view key) {
    const core::Json* value = member(object, key);
    return value ? text(*value) : std::string();
}

inline bool filled(const core::Json& object, std::string_view key) { return !text(object, key).empty(); }

// A byte count or file count; anything that is not a non-negative number reads as 0.
inline std::uint64_t count(const core::Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) return value.get<std::int64_t>() > 0 ? value.get<std::uint64_t>() : 0;
    if (value.is_number_float() && value.get<double>() > 0) return static_cast<std::uint64_t>(value.get<double>());
    return 0;
}

// The member as an array, or an empty array.
inline const core::Json& list(const core::Json& object, std::string_view key) {
    static const core::Json empty = core::Json::array();
    const core::Json* value = member(object, key);
    return value && value->is_array() ? *value : empty;
}

}  // namespace veldan::reports::fields
