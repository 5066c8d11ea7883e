#pragma once
// Names for test parameters. GoogleTest and CTest show them in test names, so they must stay
// on one line, be the same in every build and survive any terminal: visible ASCII and inner
// blanks stay, every other byte becomes \xNN.
#include <cstdio>
#include <string>
#include <string_view>

namespace veldan::testing {

inline std::string printable(std::string_view text) {
    if (text.empty()) return "(empty)";
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool inner_blank = c == ' ' && i > 0 && i + 1 < text.size();
        if ((c > 0x20 && c < 0x7F && c != '\\') || inner_blank) {
            out += static_cast<char>(c);
        } else {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", c);
            out += code;
        }
    }
    return out;
}

}  // namespace veldan::testing
