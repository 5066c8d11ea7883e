#include "cli/engine_command.hpp"

#include <pthread.h>
#include <signal.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>

#include "cli/cancel_on_signal.hpp"
#include "cli/config_json.hpp"
#include "cli/command_line.hpp"
#include "cli/exit_codes.hpp"
#include "core/errors.hpp"
#include "core/fs.hpp"
#include "engine/config.hpp"
#include "engine/engine.hpp"
#include "engine/json_stream.hpp"
#include "engine/report.hpp"
#include "reports/manifest_folder.hpp"
#include "reports/wording.hpp"

namespace veldan::cli {
namespace {

using core::Json;

// Events go out one compact JSON object per line, whole, whatever thread emitted them. A card
// of many small files gives several events per file: those that come within a few milliseconds
// of a write are written together with the next, at most that much later, instead of one write
// each. The line that carries the report is written as it is made, after every event before it.
class EventPrinter {
public:
    EventPrinter() {
        // Started with every signal blocked, which it inherits: Ctrl-C is for the thread that
        // cancels the run, never for this one.
        sigset_t all;
        sigset_t previous;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &previous);
        flusher_ = std::jthread([this](std::stop_token stop) { flush_every(stop); });
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    ~EventPrinter() {
        flusher_.request_stop();
        flusher_.join();
        std::lock_guard lock(mutex_);
        flush();
    }
    EventPrinter(const EventPrinter&) = delete;
    EventPrinter& operator=(const EventPrinter&) = delete;

    void print(const std::string& kind, const Json& values) {
        std::lock_guard lock(mutex_);
        engine::write_compact_joined(Json{{"event", kind}}, values, [this](std::string_view text) { pending_ += text; });
        pending_ += '\n';
        if (pending_.size() >= FLUSH_SIZE || std::chrono::steady_clock::now() - flushed_ >= FLUSH_DELAY) flush();
    }

    // The line of an event that carries a report, the report written as its rows are read.
    void print_report(const std::string& kind, const engine::BackupReport& report) {
        std::lock_guard lock(mutex_);
        flush();
        const auto out = [](std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); };
        out(R"({"event": )");
        engine::write_compact(Json(kind), out);
        out(R"(, "report": )");
        engine::write_compact_report(report.head, report.rows(), out);
        out("}\n");
        std::fflush(stdout);
    }

private:
    static constexpr std::size_t FLUSH_SIZE = 1 << 16;
    static constexpr std::chrono::milliseconds FLUSH_DELAY{10};

    // With the lock held.
    void flush() {
        flushed_ = std::chrono::steady_clock::now();
        if (pending_.empty()) return;
        std::fwrite(pending_.data(), 1, pending_.size(), stdout);
        std::fflush(stdout);
        pending_.clear();
    }

    void flush_every(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            stopped_.wait_for(lock, stop, FLUSH_DELAY, [] { return false; });
            if (!pending_.empty()) flush();
        }
    }

    std::mutex mutex_;
    std::condition_variable_any stopped_;
    std::string pending_;
    std::chrono::steady_clock::time_point flushed_{};
    std::jthread flusher_;
};

// The event that carries a report, with or without its rows: a script that needs only the
// outcome asks for the report without the lists that grow with the card.
Json report_event(const Json& report, bool summary) {
    if (!summary) return Json{{"report", report}};
    Json head = Json::object();
    for (const auto& [key, value] : report.items()) {
        if (!engine::is_row_list(key)) head[key] = value;
    }
    return Json{{"report", std::move(head)}};
}

// Parsed as it is read, so that a report of many thousand files is never held both as text
// and as a document. `also` sees the parse events, as parse_document gives them.
Json read_document(const std::string& path, const std::string& what, const std::string& label,
                   const Json::parser_callback_t& also = nullptr) {
    const auto unreadable = [&](const std::error_code& code) {
        return UsageError("Não foi possível ler " + what + " " + path + ": " + core::io_reason(code) + ".");
    };
    try {
        if (path == "-") return parse_document(std::cin, label, also);
        std::ifstream in(path, std::ios::binary);
        if (!in) throw unreadable(std::error_code(errno, std::generic_category()));
        return parse_document(in, label, also);
    } catch (const std::ios_base::failure& error) {
        // A read that fails half way, as from a folder given in place of a file.
        throw unreadable(error.code());
    }
}

// A report read with its long lists going to `report`'s row files as they are parsed: the
// document read back holds the rest.
Json read_report(const std::string& path, engine::BackupReport& report) {
    std::string top_key;
    return read_document(path, "o relatório", "Relatório", [&](int depth, Json::parse_event_t event, Json& parsed) {
        using Event = Json::parse_event_t;
        if (event == Event::key && depth == 1) top_key = parsed.get<std::string>();
        const bool row_ends = event == Event::object_end || event == Event::array_end || event == Event::value;
        if (depth != 2 || !row_ends || !engine::is_row_list(top_key)) return true;
        (top_key == "files" ? report.files : report.inventory)->append(parsed);
        return false;
    });
}

// A path as it can be pasted back into a shell.
std::string shell_word(const std::string& text) {
    const bool plain = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                "0123456789/._-+:,@%=") == std::string::npos;
    if (plain) return text;
    std::string quoted = "'";
    for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// What the check did, for the operator: a copy verified when it was written is only found in its
// place with its size, so a byte that rotted since goes unnoticed; the last line names the
// command that reads every copy again. `audit_target` is the report or manifest to give it,
// empty when the check left none on disk.
void print_check_summary(const Json& head, const std::string& audit_target) {
    const Json record = head.value("final_check", Json::object());
    const auto count = [&](const char* key) { return record.value(key, std::uint64_t{0}); };
    std::cerr << head.value("state", "") << ": "
              << reports::counted(count("checked"), "cópia examinada", "cópias examinadas") << ", " << count("failed")
              << " com falha.\n"
              << "  " << reports::counted(count("rehashed"), "relida", "relidas") << " agora por SHA-256.\n"
              << "  "
              << reports::counted(count("present_only"), "apenas encontrada no lugar com o tamanho registrado",
                                  "apenas encontradas no lugar com o tamanho registrado")
              << " (verificadas ao serem gravadas, não relidas agora).\n"
              << "Para reler todas as cópias por SHA-256: veldan-cli audit "
              << (audit_target.empty() ? std::string(reports::MANIFEST_NAME) + " (o de cada pasta de backup)"
                                    : shell_word(audit_target))
              << "\n";
}

int run_command(const std::string& config_path, bool summary) {
    ConfigReader reader;
    const engine::BackupConfig cfg =
        reader.config(read_document(config_path, "a configuração", "Configuração", reader.watch()));
    EventPrinter printer;
    engine::BackupEngine engine([&](const std::string& kind, const Json& values) { printer.print(kind, values); });
    engine.on_finished_report([&](const engine::BackupReport& report) {
        if (summary) {
            printer.print("finished", report_event(report.head, true));
        } else {
            printer.print_report("finished", report);
        }
    });
    engine::BackupReport report;
    {
        CancelOnSignal on_signal([&] { engine.cancel(); });
        report = engine.run_report(cfg);
    }
    const std::string state = report.head.value("state", "");
    return state == engine::STATE_VERIFIED || state == engine::STATE_PENDING_CHECK ? EXIT_DONE : EXIT_FAILED;
}

int verify_command(const std::string& report_path, bool summary) {
    EventPrinter printer;
    // The job's local report, once the check has written it, is what the audit reads.
    std::string local_report;
    engine::BackupEngine engine([&](const std::string& kind, const Json& values) {
        if (kind == "report") local_report = values.value("path", "");
        printer.print(kind, values);
    });
    // A request refused writes nothing where the program keeps its data: the rows read wait in
    // scratch files until the check has its own.
    const std::filesystem::path scratch = core::fs::scratch_folder();
    engine::BackupReport read{Json(), std::make_shared<engine::RowFile>(scratch),
                              std::make_shared<engine::RowFile>(scratch)};
    read.head = read_report(report_path, read);
    const Json& head = read.head;
    if (!head.is_object() || !head.contains("job_id") || !head["job_id"].is_string() || !head.contains("files") ||
        !head["files"].is_array()) {
        throw UsageError("Relatório inválido: esperado um relatório ou manifesto do VELDAN Zud Iriza.");
    }
    const bool manifest = report_path != "-" && reports::has_manifest_name(report_path);
    engine::BackupReport checked;
    try {
        CancelOnSignal on_signal([&] { engine.cancel(); });
        if (manifest) {
            // A manifest holds one folder's copies, and is checked whole.
            Json whole = read.whole();
            engine.verify_manifest(whole, report_path);
            printer.print("verified", report_event(whole, summary));
            print_check_summary(whole, report_path);
            return whole.value("state", "") == engine::STATE_VERIFIED ? EXIT_DONE : EXIT_FAILED;
        }
        // Refuses a manifest kept away from its folder.
        reports::manifest_folder(head, report_path);
        checked = engine.verify_report(read.head, read.rows());
    } catch (const core::BackupCancelled& error) {
        std::cerr << error.what() << " Os relatórios e manifestos ficaram como estavam.\n";
        return EXIT_FAILED;
    } catch (const core::BackupInputError& error) {
        throw UsageError(error.what());
    } catch (const Json::exception& error) {
        throw UsageError("Relatório inválido: " + core::json_reason(error) + ".");
    }
    if (summary) {
        printer.print("verified", report_event(checked.head, true));
    } else {
        printer.print_report("verified", checked);
    }
    print_check_summary(checked.head, local_report.empty() && report_path != "-" ? report_path : local_report);
    return checked.head.value("state", "") == engine::STATE_VERIFIED ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace

int engine_command(const std::vector<std::string>& args) {
    static constexpr std::array<std::string_view, 3> OPTIONS = {"--summary", "--help", "--version"};
    const bool summary = args.size() > 1 && args[1] == "--summary";
    if (args.size() != (summary ? 3 : 2) || (args[0] != "run" && args[0] != "verify")) {
        if (const auto refusal = refuse_unknown_options(args, OPTIONS)) std::cerr << *refusal << "\n";
        std::cerr << "Uso: veldan-cli engine run [--summary] CONFIG | veldan-cli engine verify [--summary] RELATORIO\n";
        return EXIT_USAGE;
    }
    const std::string& path = args.back();
    try {
        return args[0] == "run" ? run_command(path, summary) : verify_command(path, summary);
    } catch (const UsageError& error) {
        std::cerr << error.what() << "\n";
        return EXIT_USAGE;
    } catch (const std::exception& error) {
        // Whatever happens, the command ends with a status and says why.
        std::cerr << "Falha inesperada " << core::error_kind(error) << ": " << error.what() << "\n";
        return EXIT_FAILED;
    }
}

}  // namespace veldan::cli
