#pragma once
// The options of `veldan-cli backup`, turned into the job request the page would send.
#include <string>
#include <vector>

#include "core/json.hpp"

namespace veldan::cli {

struct BackupOptions {
    core::Json spec;
    std::string policy = "ask";
};

inline constexpr const char* BACKUP_USAGE =
    "  veldan-cli backup ORIGEM --dest PASTA [--dest PASTA ...] [--primary PASTA] [--folder NOME]\n"
    "             [--strategy unica|fila|paralelo] [--defer-check] [--select REL ...]\n"
    "             [--include-root-folder] [--client TEXTO] [--operator TEXTO]\n"
    "             [--on-conflict ask|sequence|merge]\n"
    "                                      prepara, enfileira e acompanha um backup até o fim\n";

// Throws UsageError for anything the command line cannot mean.
BackupOptions parse_backup_options(const std::vector<std::string>& args);

}  // namespace veldan::cli
