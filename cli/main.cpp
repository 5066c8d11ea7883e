// veldan-cli: the VELDAN Zud Iriza backend without windows, for scripts and headless machines.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/audit_command.hpp"
#include "cli/backup_command.hpp"
#include "cli/call_command.hpp"
#include "cli/command_line.hpp"
#include "cli/engine_command.hpp"
#include "cli/exit_codes.hpp"
#include "core/memory.hpp"

int main(int argc, char** argv) {
    veldan::core::keep_memory_flat();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        std::cerr << veldan::cli::command_help("");
        return veldan::cli::EXIT_USAGE;
    }
    if (const auto answered = veldan::cli::answer_help_or_version(args)) return *answered;
    if (args[0] == "audit") return veldan::cli::audit_command({args.begin() + 1, args.end()});
    if (args[0] == "backup") return veldan::cli::backup_command({args.begin() + 1, args.end()});
    if (args[0] == "call") return veldan::cli::call_command({args.begin() + 1, args.end()});
    if (args[0] == "engine") return veldan::cli::engine_command({args.begin() + 1, args.end()});
    std::cerr << "Comando desconhecido: " << args[0] << "\n\n" << veldan::cli::command_help("");
    return veldan::cli::EXIT_USAGE;
}
