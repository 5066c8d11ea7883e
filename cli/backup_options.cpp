#include "cli/backup_options.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "cli/command_line.hpp"
#include "cli/config_json.hpp"
#include "core/errors.hpp"
#include "engine/config.hpp"
#include "workflow/job_record.hpp"

namespace veldan::cli {

namespace {

constexpr std::array<std::string_view, 3> STRATEGIES = {"unica", "fila", "paralelo"};
constexpr std::array<std::string_view, 3> POLICIES = {"ask", "sequence", "merge"};

constexpr std::array<std::string_view, 14> OPTIONS = {
    "--dest",   "--primary", "--folder",   "--no-folder",   "--strategy", "--defer-check", "--select",
    "--include-root-folder", "--client", "--operator", "--on-conflict", "--mhl", "--help", "--version"};

bool is_option(const std::string& arg) { return arg.starts_with("--"); }

}  // namespace

BackupOptions parse_backup_options(const std::vector<std::string>& args) {
    std::string source;
    bool have_source = false;
    std::string primary;
    std::string folder;
    bool folder_given = false;
    bool no_folder = false;
    std::string strategy = "unica";
    std::string client;
    std::string operator_name;
    std::string policy = "ask";
    std::string mhl{workflow::DEFAULT_HISTORY_FORMAT};
    bool defer_check = false;
    bool include_root = false;
    core::Json destinations = core::Json::array();
    core::Json selected = core::Json::array();

    auto value_of = [&](std::size_t& i) -> const std::string& {
        if (i + 1 >= args.size()) throw UsageError("Falta o valor de " + args[i] + ".");
        return args[++i];
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        if (arg == "--dest") {
            destinations.push_back(value_of(i));
        } else if (arg == "--primary") {
            primary = value_of(i);
        } else if (arg == "--folder") {
            folder = value_of(i);
            folder_given = true;
        } else if (arg == "--no-folder") {
            no_folder = true;
        } else if (arg == "--strategy") {
            strategy = value_of(i);
            if (std::find(STRATEGIES.begin(), STRATEGIES.end(), strategy) == STRATEGIES.end()) {
                throw UsageError("Estratégia inválida: " + strategy + " (use unica, fila ou paralelo).");
            }
        } else if (arg == "--defer-check") {
            defer_check = true;
        } else if (arg == "--select") {
            // One or more relative paths, up to the next option.
            const std::size_t first = i + 1;
            while (i + 1 < args.size() && !is_option(args[i + 1])) selected.push_back(args[++i]);
            if (i + 1 == first) throw UsageError("Falta o valor de --select.");
        } else if (arg == "--include-root-folder") {
            include_root = true;
        } else if (arg == "--client") {
            client = value_of(i);
        } else if (arg == "--operator") {
            operator_name = value_of(i);
        } else if (arg == "--on-conflict") {
            policy = value_of(i);
            if (std::find(POLICIES.begin(), POLICIES.end(), policy) == POLICIES.end()) {
                throw UsageError("Política de conflito inválida: " + policy + " (use ask, sequence ou merge).");
            }
        } else if (arg == "--mhl") {
            mhl = value_of(i);
            try {
                engine::history_format_choice(mhl);
            } catch (const core::BackupInputError& error) {
                throw UsageError(error.what());
            }
        } else if (is_option(arg)) {
            throw UsageError(unknown_option(arg, OPTIONS));
        } else if (!have_source) {
            source = arg;
            have_source = true;
        } else {
            throw UsageError("Argumento a mais: " + arg);
        }
    }
    if (!have_source) throw UsageError("Informe a pasta de origem.");
    // A primary folder alone is a whole backup; without one, --dest names where to copy.
    if (destinations.empty() && primary.empty()) throw UsageError("Informe pelo menos um destino com --dest.");

    if (folder_given && no_folder) throw UsageError("Use --folder ou --no-folder, não os dois.");
    if (folder_given && folder.find_first_not_of(" \t") == std::string::npos) throw UsageError(EMPTY_FOLDER_MESSAGE);

    const bool master = !primary.empty();
    BackupOptions options;
    options.policy = policy;
    options.folder_missing = !folder_given && !no_folder;
    options.spec = core::Json{{"source", source},
                              {"selected", selected},
                              {"folder", folder},
                              {"mode", master ? "master" : "direct"},
                              {"destinations", destinations},
                              {"primary", primary},
                              {"direct_strategy", strategy},
                              {"final_check", !defer_check},
                              {"include_root_folder", include_root},
                              {"client", client},
                              {"operator", operator_name},
                              {"mhl", mhl}};
    return options;
}

}  // namespace veldan::cli
