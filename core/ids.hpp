#pragma once
#include <string>
#include <string_view>

namespace veldan::core {

// A random version-4 UUID as 32 lowercase hexadecimal digits.
std::string uuid4_hex();
// 12 lowercase hexadecimal digits: the first 12 of a random UUID.
std::string new_id();
// True for the form new_id() makes. Ids read from files name files and folders, so nothing
// else may pass for one.
bool is_id(std::string_view text);

}  // namespace veldan::core
