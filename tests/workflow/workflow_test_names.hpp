#pragma once
// Parameterised test names allow only letters, digits and underscores.
#include <cctype>
#include <string>

namespace veldan::workflow::testing {

inline std::string test_name(const std::string& text) {
    std::string name;
    for (unsigned char c : text) name += std::isalnum(c) ? static_cast<char>(c) : '_';
    return name;
}

}  // namespace veldan::workflow::testing
