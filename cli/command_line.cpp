/*
 * Builds the help texts, answers --help and --version, and words the refusal of an option that a
 * command does not list. refuse_unknown_options finds the first stray word and hands it to
 * unknown_option, which compares it with the known options by edit distance and by prefix to
 * choose a suggestion. No state is kept between calls, and only answer_help_or_version prints.
 */
#include "cli/command_line.hpp"

#include <algorithm>
#include <exception>
#include <iostream>

#include "cli/audit_command.hpp"
#include "cli/backup_options.hpp"
#include "cli/call_command.hpp"
#include "cli/engine_command.hpp"
#include "cli/exit_codes.hpp"
#include "core/release.hpp"

namespace veldan::cli {

namespace {

constexpr const char* PROGRAM_HEADER =
    "VELDAN Zud Iriza — linha de comando\n"
    "\n"
    "Uso:\n";

constexpr const char* GENERAL_OPTIONS =
    "  veldan-cli --version                mostra a versão instalada\n"
    "  veldan-cli COMANDO --help           explica um comando, suas opções e saídas\n";

bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// The edits that turn `a` into `b`, a swap of two neighbours counting as one: "--dset" is one
// edit from "--dest".
std::size_t edit_distance(std::string_view a, std::string_view b) {
    // d[i][j] is the cost of turning the first i letters of a into the first j of b. Row and
    // column 0 stand for the empty prefix.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // For "--dset" and "--dest" this applies at i = j = 5: d[3][3] + 1 gives 1, where two
            // substitutions would cost 2.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::string command_help(std::string_view command) {
    std::string text = PROGRAM_HEADER;
    if (command == "backup") {
        text += std::string(BACKUP_USAGE) + BACKUP_OPTIONS_HELP;
    } else if (command == "call") {
        text += std::string(CALL_USAGE) + CALL_OPTIONS_HELP;
    } else if (command == "audit") {
        text += AUDIT_USAGE;
    } else if (command == "engine") {
        text += ENGINE_USAGE;
    } else {
        // An empty or unrecognised command gets every usage, without the option details.
        text += std::string(ENGINE_USAGE) + BACKUP_USAGE + CALL_USAGE + AUDIT_USAGE + GENERAL_OPTIONS;
    }
    return text + EXIT_STATUS_HELP;
}

std::optional<int> answer_help_or_version(const std::vector<std::string>& args) {
    if (std::any_of(args.begin(), args.end(), is_help)) {
        // Only the first word can name the command: "backup --help" explains backup, "--help
        // backup" gives the general help.
        const bool named = !args.empty() && !is_help(args[0]);
        std::cout << command_help(named ? args[0] : "");
        return EXIT_DONE;
    }
    if (std::find(args.begin(), args.end(), "--version") == args.end()) return std::nullopt;
    try {
        std::cout << core::version_label() << "\n";
        return EXIT_DONE;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return EXIT_FAILED;
    }
}

// A guess by distance needs at most two edits and three letters of the option, dashes aside, for
// each. "--dest" has four letters, so one edit passes (3 <= 4) and two do not (6 > 4).
std::string unknown_option(std::string_view given, std::span<const std::string_view> known) {
    std::string_view nearest;
    std::size_t best = 0;
    for (const auto option : known) {
        const auto distance = edit_distance(given, option);
        if (nearest.empty() || distance < best) {
            nearest = option;
            best = distance;
        }
    }
    // Beyond a third of the option's letters the guess would be a different word.
    const bool close = !nearest.empty() && (best <= 2 && best * 3 <= nearest.size() - 2);
    // Catches abbreviations, which are many edits away from the full option. At least four
    // characters are needed, so "--f" suggests nothing this way.
    const bool prefix = given.size() > 3 && !nearest.empty() &&
                        std::any_of(known.begin(), known.end(), [&](std::string_view o) { return o.starts_with(given); });
    if (prefix) {
        nearest = *std::find_if(known.begin(), known.end(), [&](std::string_view o) { return o.starts_with(given); });
    }
    std::string message = std::string(given) + ": opção desconhecida";
    if (close || prefix) return message + "; você quis dizer " + std::string(nearest) + "?";
    return message + ".";
}

std::optional<std::string> refuse_unknown_options(const std::vector<std::string>& args,
                                                  std::span<const std::string_view> known) {
    for (const auto& arg : args) {
        // Words are compared whole and without regard to position, so "--wait=1" is refused, and
        // so is an option's value that starts with "--".
        if (arg.starts_with("--") && std::find(known.begin(), known.end(), arg) == known.end()) {
            return unknown_option(arg, known);
        }
    }
    return std::nullopt;
}

}  // namespace veldan::cli
