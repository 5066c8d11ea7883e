#pragma once
#include <string>

namespace veldan::core {

// A random version-4 UUID as 32 lowercase hexadecimal digits.
std::string uuid4_hex();
// 12 lowercase hexadecimal digits: the first 12 of a random UUID.
std::string new_id();

}  // namespace veldan::core
