#pragma once
// What every veldan-cli command shares on its command line: the answer to --help and
// --version wherever they stand, the exit statuses its help lists, and the refusal of an
// option it does not know, with the nearest one it does.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veldan::cli {

// The exit statuses, as every command's help lists them.
inline constexpr const char* EXIT_STATUS_HELP =
    "\nSaída:\n"
    "  0  concluído\n"
    "  1  falhou, foi cancelado ou interrompido\n"
    "  2  linha de comando inválida\n"
    "  3  o destino já guarda um backup desta origem: escolha com --on-conflict (backup)\n"
    "  4  outro processo do VELDAN (a janela ou um backup) usa a pasta de dados\n";

// The help of each command: its usage, what its options do and the exit statuses.
std::string command_help(std::string_view command);

// With --help or -h anywhere in `args` (the words after the program's name), the help of the
// command they name on standard output; with --version, the release's version. The exit status
// when answered, nothing when the line asks for neither.
std::optional<int> answer_help_or_version(const std::vector<std::string>& args);

// The refusal of `given`, naming the option of `known` it most likely misspells:
// "--dset: opção desconhecida; você quis dizer --dest?".
std::string unknown_option(std::string_view given, std::span<const std::string_view> known);

// The refusal of the first word of `args` that looks like an option (it starts with "--") and is
// none of `known`; nothing when every one is known.
std::optional<std::string> refuse_unknown_options(const std::vector<std::string>& args,
                                                  std::span<const std::string_view> known);

}  // namespace veldan::cli
