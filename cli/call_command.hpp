#pragma once
// veldan-cli call: one page call through the same bridge as the desktop windows, for scripts
// and headless machines.
#include <string>
#include <vector>

namespace veldan::cli {

inline constexpr const char* CALL_USAGE =
    "  veldan-cli call NOME [ARG ...] [--wait] [--path P]\n"
    "                                      uma chamada da ponte da página; imprime o envelope JSON\n";

// `args` follow the word "call". Exit 0 when the envelope is ok, 1 when not, 2 for a bad
// command line, 4 when another process holds the data directory.
int call_command(const std::vector<std::string>& args);

}  // namespace veldan::cli
