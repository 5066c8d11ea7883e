#pragma once
// The texts that name a drive for the operator, the same on every system.
#include <string_view>

namespace veldan::devices {

inline constexpr std::string_view NO_LABEL = "Sem rótulo";
inline constexpr std::string_view KIND_REMOVABLE = "Removível / SD / USB";
inline constexpr std::string_view KIND_FIXED = "Disco local / SSD USB";
inline constexpr std::string_view KIND_REMOTE = "Rede";

}  // namespace veldan::devices
