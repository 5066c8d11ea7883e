#pragma once
// Numbers and spans of time in the words a Brazilian operator reads, shared by the window's
// verdict, the terminal and the client PDF: "2.000 arquivos", "1 cópia", "3 min 05 s".
#include <cstdint>
#include <string>
#include <string_view>

namespace veldan::reports {

// 2000 as "2.000".
std::string thousands(std::uint64_t value);
// "1 arquivo", "2.000 arquivos": the count and the word that goes with it.
std::string counted(std::uint64_t count, std::string_view one, std::string_view many);
// "42 s", "3 min 05 s", "1 h 05 min": how long something took or will take.
std::string duration_text(std::uint64_t seconds);

}  // namespace veldan::reports
