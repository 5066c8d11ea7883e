#pragma once
// Windows speaks UTF-16, the rest of the program UTF-8. Invalid sequences become U+FFFD in
// both directions rather than failing a call that only wanted a label or a path.
#ifdef _WIN32

#include <cstddef>
#include <string>
#include <string_view>

namespace veldan::devices {

// `text` in the given Windows code page (UTF-8 unless told) as UTF-16.
std::wstring widen(std::string_view text, unsigned code_page = 65001);
std::string narrow(const wchar_t* text, std::size_t length);

}  // namespace veldan::devices

#endif
