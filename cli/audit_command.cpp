#include "cli/audit_command.hpp"

#include <array>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>

#include "cli/command_line.hpp"
#include "cli/exit_codes.hpp"
#include "cli/terminal_text.hpp"
#include "core/json.hpp"
#include "engine/storage.hpp"
#include "engine/config.hpp"
#include "reports/audit.hpp"
#include "reports/audit_history.hpp"
#include "reports/mhl_creator.hpp"
#include "reports/mhl_seal.hpp"
#include "reports/wording.hpp"

namespace veldan::cli {
namespace {

constexpr const char* AUDIT_OK = "AUDITORIA OK";

struct AuditLine {
    std::filesystem::path manifest;
    std::optional<std::filesystem::path> out;
    bool seal = false;
};

std::optional<AuditLine> parse(const std::vector<std::string>& args) {
    AuditLine line;
    bool have_manifest = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--out") {
            if (++i == args.size()) return std::nullopt;
            line.out = args[i];
        } else if (args[i] == "--seal") {
            line.seal = true;
        } else if (!have_manifest) {
            line.manifest = args[i];
            have_manifest = true;
        } else {
            return std::nullopt;
        }
    }
    if (!have_manifest || line.manifest.empty()) return std::nullopt;
    return line;
}

}  // namespace

int audit_command(const std::vector<std::string>& args) {
    static constexpr std::array<std::string_view, 4> OPTIONS = {"--out", "--seal", "--help", "--version"};
    const auto refusal = refuse_unknown_options(args, OPTIONS);
    const auto line = parse(args);
    if (refusal || !line) {
        if (refusal) std::cerr << *refusal << "\n";
        std::cerr << "Uso:\n" << AUDIT_USAGE;
        return EXIT_USAGE;
    }
    // A line on standard error at most once a second, and for the first copy.
    auto last_shown = std::chrono::steady_clock::time_point{};
    const reports::AuditProgress show = [&](const std::string& file, std::size_t done, std::size_t total) {
        const auto now = std::chrono::steady_clock::now();
        if (done != 0 && now - last_shown < std::chrono::seconds(1)) return;
        last_shown = now;
        std::cerr << "Conferindo " << done + 1 << "/" << total << ": " << printable(file) << "\n";
    };
    const bool history = std::filesystem::is_directory(line->manifest);
    if (line->seal && !history) {
        std::cerr << "--seal só vale para uma pasta com histórico ASC MHL.\n";
        return EXIT_USAGE;
    }
    const auto out = line->out.value_or(engine::data_dir() / "auditorias");
    core::Json report;
    try {
        if (!history) {
            report = reports::audit_manifest(line->manifest, out, show);
        } else if (line->seal) {
            report = reports::audit_history(
                line->manifest, out, show,
                reports::new_generation(engine::APP_NAME, reports::PROCESS_IN_PLACE, "", ""));
        } else {
            report = reports::audit_history(line->manifest, out, show);
        }
    } catch (const reports::AuditError& error) {
        std::cerr << (history ? "Pasta não auditada: " : "Manifesto não auditado: ") << printable(error.what()) << "\n";
        return EXIT_USAGE;
    } catch (const std::exception& error) {
        std::cerr << "Resultados da auditoria não foram salvos: " << error.what() << "\n";
        return EXIT_FAILED;
    }
    // Names come from the manifest, which anyone may have edited: shown, never obeyed.
    for (const auto& entry : report["entries"]) {
        if (entry["status"] == "OK") continue;
        std::cout << entry["status"].get<std::string>() << "  " << printable(entry["file"].get<std::string>())
                  << "  em " << printable(entry["destination"].get<std::string>()) << ": "
                  << printable(entry["error"].get<std::string>()) << "\n";
    }
    const std::string state = report["state"];
    std::cout << state << ": "
              << reports::counted(report["checked"].get<std::size_t>(), "cópia conferida", "cópias conferidas") << ", "
              << report["ok"].get<std::size_t>() << " OK, " << report["failed"].get<std::size_t>()
              << " com divergência.\n"
              << "Resultados: " << report["output_json"].get<std::string>() << "\n"
              << "            " << report["output_csv"].get<std::string>() << "\n";
    if (report.contains("sealed")) {
        const core::Json& sealed = report["sealed"];
        const reports::Seal seal{sealed["generation"].get<int>(),
                                 *reports::format_named(sealed["format"].get<std::string>()), "", ""};
        std::cout << reports::seal_text(seal) << " (" << printable(sealed["file"].get<std::string>()) << ")\n";
    }
    if (report.contains("seal_error")) {
        std::cerr << "Histórico ASC MHL não foi selado: " << printable(report["seal_error"].get<std::string>()) << "\n";
        return EXIT_FAILED;
    }
    return state == AUDIT_OK ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace veldan::cli
