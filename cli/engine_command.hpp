#pragma once
#include <string>
#include <vector>

namespace veldan::cli {

inline constexpr const char* ENGINE_USAGE =
    "  veldan-cli engine run [--summary] CONFIG\n"
    "      copia e verifica conforme a configuração JSON (arquivo ou -)\n"
    "  veldan-cli engine verify [--summary] RELATORIO\n"
    "      checagem final de um relatório ou manifesto (arquivo ou -)\n"
    "      --summary: o relatório final sai sem as linhas de arquivos (files, inventory)\n";

// `veldan-cli engine run CONFIG` and `veldan-cli engine verify REPORT`; returns the exit status.
int engine_command(const std::vector<std::string>& args);

}  // namespace veldan::cli
