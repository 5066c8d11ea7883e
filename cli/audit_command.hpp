#pragma once
// veldan-cli audit: checks a backup against its manifest without the job history, so whoever
// received a backup disk can confirm it is still intact.
#include <string>
#include <vector>

namespace veldan::cli {

inline constexpr const char* AUDIT_USAGE =
    "  veldan-cli audit MANIFESTO [--out PASTA]\n"
    "                                      confere as cópias de um VELDAN_REPORT.json ou relatório\n"
    "  veldan-cli audit PASTA [--seal] [--out PASTA]\n"
    "                                      confere uma pasta pelo seu histórico ASC MHL (--seal\n"
    "                                      acrescenta uma geração in-place)\n";

// `args` follow the word "audit". Exit 0 for "AUDITORIA OK", 1 for divergences (or results that
// could not be written), 2 for a bad command line or a manifest that cannot be read or accepted.
int audit_command(const std::vector<std::string>& args);

}  // namespace veldan::cli
