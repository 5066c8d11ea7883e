// veldan-cli: the VELDAN Zud Iriza backend without windows, for scripts and headless machines.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/audit_command.hpp"
#include "cli/backup_command.hpp"
#include "cli/backup_options.hpp"
#include "cli/call_command.hpp"
#include "cli/engine_command.hpp"
#include "cli/exit_codes.hpp"
#include "core/memory.hpp"
#include "core/release.hpp"

namespace {

constexpr const char* USAGE =
    "VELDAN Zud Iriza — linha de comando\n"
    "\n"
    "Uso:\n"
    "  veldan-cli engine run [--summary] CONFIG\n"
    "      copia e verifica conforme a configuração JSON (arquivo ou -)\n"
    "  veldan-cli engine verify [--summary] RELATORIO\n"
    "      checagem final de um relatório ou manifesto (arquivo ou -)\n"
    "      --summary: o relatório final sai sem as linhas de arquivos (files, inventory)\n"
    "  veldan-cli --version\n"
    "      mostra a versão instalada\n";

void print_usage(std::ostream& out) { out << USAGE << veldan::cli::BACKUP_USAGE << veldan::cli::CALL_USAGE << veldan::cli::AUDIT_USAGE; }

}  // namespace

int main(int argc, char** argv) {
    veldan::core::keep_memory_flat();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        print_usage(args.empty() ? std::cerr : std::cout);
        return args.empty() ? veldan::cli::EXIT_USAGE : veldan::cli::EXIT_DONE;
    }
    if (args[0] == "--version") {
        try {
            std::cout << veldan::core::version_label() << "\n";
            return veldan::cli::EXIT_DONE;
        } catch (const std::exception& error) {
            std::cerr << error.what() << "\n";
            return veldan::cli::EXIT_FAILED;
        }
    }
    if (args[0] == "audit") return veldan::cli::audit_command({args.begin() + 1, args.end()});
    if (args[0] == "backup") return veldan::cli::backup_command({args.begin() + 1, args.end()});
    if (args[0] == "call") return veldan::cli::call_command({args.begin() + 1, args.end()});
    if (args[0] == "engine") return veldan::cli::engine_command({args.begin() + 1, args.end()});
    std::cerr << "Comando desconhecido: " << args[0] << "\n\n";
    print_usage(std::cerr);
    return veldan::cli::EXIT_USAGE;
}
