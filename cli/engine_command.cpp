#include "cli/engine_command.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string_view>
#include <system_error>

#include "cli/cancel_on_signal.hpp"
#include "cli/config_json.hpp"
#include "cli/exit_codes.hpp"
#include "core/fs.hpp"
#include "engine/config.hpp"
#include "engine/engine.hpp"
#include "engine/json_stream.hpp"

namespace veldan::cli {
namespace {

using core::Json;


// Events go out one compact JSON object per line, whole, whatever thread emitted them. The
// line is written as it is made: the last event carries the whole report.
class EventPrinter {
public:
    void print(const std::string& kind, const Json& values) {
        std::lock_guard lock(mutex_);
        engine::write_compact_joined(Json{{"event", kind}}, values,
                                     [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); });
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

// Parsed as it is read, so that a report of many thousand files is never held both as text
// and as a document.
Json read_document(const std::string& path, const std::string& what, const std::string& label) {
    const auto unreadable = [&](const std::error_code& code) {
        return UsageError("Não foi possível ler " + what + ": " + std::system_error(code, path).what());
    };
    try {
        if (path == "-") return parse_document(std::cin, label);
        std::ifstream in(path, std::ios::binary);
        if (!in) throw unreadable(std::error_code(errno, std::generic_category()));
        return parse_document(in, label);
    } catch (const std::ios_base::failure& error) {
        // A read that fails half way, as from a folder given in place of a file.
        throw unreadable(error.code());
    }
}

// A destination manifest speaks for one backup folder only. Checking one must rewrite that
// folder's manifest alone, never the manifests of the other folders of the job.
void limit_to_manifest_folders(Json& report) {
    if (!report.contains("summary") || !report["summary"].is_object() ||
        !report["summary"].contains("unprocessed_copies")) {
        return;
    }
    Json covered = Json::array();
    for (const auto& row : report["files"]) {
        const Json destinations = row.value("destinations", Json::object());
        for (const auto& [root, outcome] : destinations.items()) {
            if (std::find(covered.begin(), covered.end(), root) == covered.end()) covered.push_back(root);
        }
    }
    Json kept = Json::array();
    for (const auto& folder : report.value("prepared_destinations", Json::array())) {
        if (std::find(covered.begin(), covered.end(), folder) != covered.end()) kept.push_back(folder);
    }
    report["prepared_destinations"] = kept;
}

int run_command(const std::string& config_path) {
    const engine::BackupConfig cfg =
        config_from_json(read_document(config_path, "a configuração", "Configuração"));
    EventPrinter printer;
    engine::BackupEngine engine([&](const std::string& kind, const Json& values) { printer.print(kind, values); });
    Json report;
    {
        CancelOnSignal on_signal([&] { engine.cancel(); });
        report = engine.run(cfg);
    }
    const std::string state = report.value("state", "");
    return state == engine::STATE_VERIFIED || state == engine::STATE_PENDING_CHECK ? EXIT_DONE : EXIT_FAILED;
}

int verify_command(const std::string& report_path) {
    Json report = read_document(report_path, "o relatório", "Relatório");
    if (!report.is_object() || !report.contains("job_id") || !report["job_id"].is_string() ||
        !report.contains("files") || !report["files"].is_array()) {
        throw UsageError("Relatório inválido: esperado um relatório ou manifesto do VELDAN Zud Iriza.");
    }
    limit_to_manifest_folders(report);
    EventPrinter printer;
    engine::BackupEngine engine([&](const std::string& kind, const Json& values) { printer.print(kind, values); });
    {
        CancelOnSignal on_signal([&] { engine.cancel(); });
        try {
            engine.verify_report(report);
        } catch (const Json::exception& error) {
            throw UsageError(std::string("Relatório inválido: ") + error.what());
        }
    }
    printer.print("verified", Json{{"report", report}});
    return report.value("state", "") == engine::STATE_VERIFIED ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace

int engine_command(const std::vector<std::string>& args) {
    if (args.size() != 2 || (args[0] != "run" && args[0] != "verify")) {
        std::cerr << "Uso: veldan-cli engine run CONFIG | veldan-cli engine verify RELATORIO\n";
        return EXIT_USAGE;
    }
    try {
        return args[0] == "run" ? run_command(args[1]) : verify_command(args[1]);
    } catch (const UsageError& error) {
        std::cerr << error.what() << "\n";
        return EXIT_USAGE;
    }
}

}  // namespace veldan::cli
