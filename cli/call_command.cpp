#include "cli/call_command.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "cli/cancel_on_signal.hpp"
#include "cli/command_line.hpp"
#include "cli/exit_codes.hpp"
#include "cli/stop_manager.hpp"
#include "core/json.hpp"
#include "desktop/desktop_api.hpp"
#include "desktop/envelope.hpp"
#include "desktop/window_host.hpp"
#include "engine/storage.hpp"
#include "workflow/manager.hpp"
#include "workflow/process_lock.hpp"
#include "workflow/states.hpp"

namespace veldan::cli {
namespace {

using core::Json;

struct CallLine {
    std::string name;
    Json args = Json::array();
    bool wait = false;
    std::vector<std::string> paths;
};

// A JSON value, or the word itself. A number that JSON would write differently stays a word:
// a job id such as 1234567890e1 must not turn into 12345678900.0.
Json argument(const std::string& word) {
    try {
        Json value = core::json_parse(word);
        if (value.is_number() && core::json_compact(value) != word) return word;
        return value;
    } catch (const std::exception&) {
        return word;
    }
}

std::optional<CallLine> parse(const std::vector<std::string>& args) {
    CallLine line;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--wait") {
            line.wait = true;
        } else if (args[i] == "--path") {
            if (++i == args.size()) return std::nullopt;
            line.paths.push_back(args[i]);
        } else if (line.name.empty()) {
            line.name = args[i];
        } else {
            line.args.push_back(argument(args[i]));
        }
    }
    if (line.name.empty()) return std::nullopt;
    return line;
}

// The dialogs answer with the paths of the command line, or as cancelled without any.
class PresetDialogs final : public desktop::WindowHost {
public:
    explicit PresetDialogs(std::vector<std::string> paths) : paths_(std::move(paths)) {}
    void enter_workspace() override {}
    std::vector<std::string> choose_folder() override { return paths_; }
    std::vector<std::string> choose_files() override { return paths_; }
    std::optional<std::string> choose_save_path(const std::string&, const std::string&, const desktop::FileType&) override {
        if (paths_.empty()) return std::nullopt;
        return paths_.front();
    }

private:
    std::vector<std::string> paths_;
};

std::string progress_line(const Json& view) {
    const Json progress = view.value("progress", Json::object());
    char percent[32];
    std::snprintf(percent, sizeof percent, "%.1f%%", progress.value("stage_percent", 0.0));
    std::string line = view.value("id", "") + " " + view.value("state", "") + " · " + view.value("stage", "") + " · " +
                       percent + " · " + view.value("detail", "");
    const std::string file = progress.value("current_file", "");
    if (workflow::keeps_busy(view.value("state", "")) && !file.empty()) line += " · " + file;
    return line;
}

// Each job's line on standard error whenever it changes. Jobs finished before the wait began
// stay silent.
class JobLines {
public:
    explicit JobLines(const workflow::WorkflowManager& manager) {
        for (const Json& view : manager.list_jobs()) {
            if (!workflow::keeps_busy(view.value("state", ""))) shown_[view.value("id", "")] = progress_line(view);
        }
    }
    void print_changes(const workflow::WorkflowManager& manager) {
        for (const Json& view : manager.list_jobs()) {
            std::string line = progress_line(view);
            auto& before = shown_[view.value("id", "")];
            if (line == before) continue;
            std::cerr << line << "\n";
            before = std::move(line);
        }
    }

private:
    std::map<std::string, std::string> shown_;
};

// Until nothing is left to do or `stop` is set; a stop is seen within a twentieth of a second.
void wait_until_idle(const workflow::WorkflowManager& manager, JobLines& lines, const std::atomic<bool>& stop) {
    constexpr auto PRINT_INTERVAL = std::chrono::milliseconds(500);
    constexpr auto STOP_INTERVAL = std::chrono::milliseconds(50);
    for (bool last = false; !last;) {
        // A change the database could not store leaves its job where it was: waiting on ends.
        last = !manager.busy() || stop.load() || !manager.storage_failure().empty();
        lines.print_changes(manager);
        for (auto waited = std::chrono::milliseconds(0); !last && waited < PRINT_INTERVAL && !stop.load();
             waited += STOP_INTERVAL) {
            std::this_thread::sleep_for(STOP_INTERVAL);
        }
    }
}

void print(const Json& envelope) { std::cout << core::json_compact(envelope) << std::endl; }

// The controls of a running job belong to the process that runs it.
constexpr std::string_view CONTROLS_ELSEWHERE =
    "Pause, retome ou cancele pelo processo que está com o trabalho: na janela, com os botões Pausar, "
    "Retomar e Cancelar do trabalho; num veldan-cli backup, Ctrl-C no seu terminal cancela.";

// Another process (the window or a backup) owns the data directory: reading calls answer from
// what it stored, and nothing that would change a job runs beside it.
int call_beside_owner(const std::filesystem::path& data, const CallLine& line) {
    if (desktop::is_reading_call(line.name) && !line.wait) {
        const workflow::WorkflowDB db(data);
        const Json envelope = desktop::stored_call(db, line.name, line.args);
        print(envelope);
        return envelope["ok"].get<bool>() ? EXIT_DONE : EXIT_FAILED;
    }
    std::cerr << workflow::ALREADY_OPEN_MESSAGE << "\n";
    if (line.name == "pause" || line.name == "resume" || line.name == "cancel") std::cerr << CONTROLS_ELSEWHERE << "\n";
    return EXIT_ALREADY_OPEN;
}

}  // namespace

int call_command(const std::vector<std::string>& args) {
    static constexpr std::array<std::string_view, 4> OPTIONS = {"--wait", "--path", "--help", "--version"};
    const auto refusal = refuse_unknown_options(args, OPTIONS);
    const auto line = parse(args);
    if (refusal || !line) {
        if (refusal) std::cerr << *refusal << "\n";
        std::cerr << "Uso:\n" << CALL_USAGE;
        return EXIT_USAGE;
    }
    try {
        const auto data = engine::data_dir();
        const auto lock = workflow::ProcessLock::try_acquire(data);
        if (!lock) return call_beside_owner(data, *line);
        std::atomic<bool> stop{false};
        // Before the manager starts its workers, so that they inherit the blocked signals.
        const CancelOnSignal on_signal([&stop] { stop = true; });
        workflow::WorkflowManager manager(data, line->wait);
        PresetDialogs dialogs(line->paths);
        desktop::DesktopAPI api(manager);
        api.attach(&dialogs);
        const Json envelope = api.call(line->name, line->args);
        print(envelope);
        std::optional<JobLines> lines;
        if (line->wait) {
            lines.emplace(manager);
            wait_until_idle(manager, *lines, stop);
        }
        const bool interrupted = stop.load() && manager.busy();
        if (interrupted) {
            std::cerr << "Espera interrompida: as transferências em andamento serão canceladas; os trabalhos "
                         "que aguardam na fila serão retomados na próxima abertura.\n";
        }
        const std::string unstored = line->wait ? manager.storage_failure() : std::string();
        if (!unstored.empty()) std::cerr << unstored << "\n";
        if (!stop_manager(manager)) return EXIT_FAILED;
        // What the stop made of each job.
        if (lines) lines->print_changes(manager);
        if (interrupted || !unstored.empty()) return EXIT_FAILED;
        return envelope["ok"].get<bool>() ? EXIT_DONE : EXIT_FAILED;
    } catch (const std::exception& error) {
        print(desktop::failure_envelope(error.what()));
        return EXIT_FAILED;
    }
}

}  // namespace veldan::cli
