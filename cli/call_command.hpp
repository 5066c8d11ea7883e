#pragma once
// veldan-cli call: one page call through the same bridge as the desktop windows, for scripts
// and headless machines.
#include <string>
#include <vector>

namespace veldan::cli {

inline constexpr const char* CALL_USAGE =
    "  veldan-cli call NOME [ARG ...] [--wait] [--path P]\n"
    "                                      uma chamada da ponte da página; imprime o envelope JSON\n";

inline constexpr const char* CALL_OPTIONS_HELP =
    "\nOpções de call:\n"
    "  --wait                   espera os trabalhos terminarem, com uma linha por mudança em stderr\n"
    "  --path P                 o caminho que os diálogos de arquivo e pasta respondem; repita para vários\n"
    "Com a janela ou um backup abertos, jobs, job, events e report leem o que está gravado;\n"
    "pause, resume e cancel vão ao processo aberto, ou a resposta diz onde fazê-lo.\n";

// `args` follow the word "call". Exit 0 when the envelope is ok, 1 when not, 2 for a bad
// command line, 4 when another process holds the data directory.
int call_command(const std::vector<std::string>& args);

}  // namespace veldan::cli
