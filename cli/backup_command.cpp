#include "cli/backup_command.hpp"

#include <unistd.h>

#include <mutex>
#include <chrono>
#include <iostream>
#include <thread>

#include "cli/backup_options.hpp"
#include "cli/cancel_on_signal.hpp"
#include "cli/config_json.hpp"
#include "cli/exit_codes.hpp"
#include "cli/stop_manager.hpp"
#include "cli/job_display.hpp"
#include "cli/terminal_text.hpp"
#include "core/errors.hpp"
#include "engine/storage.hpp"
#include "reports/pdf_report.hpp"
#include "workflow/manager.hpp"
#include "workflow/prepare.hpp"
#include "workflow/process_lock.hpp"
#include "workflow/states.hpp"

namespace veldan::cli {

namespace {

using core::Json;

constexpr auto FOLLOW_INTERVAL = std::chrono::milliseconds(250);
constexpr std::string_view CANCELLING_MESSAGE = "Cancelando o backup...";

// Names from the card and the destinations as the stream shows them: a terminal must not obey
// the control characters a name may hold; a pipe or a file gets the text as it is.
std::string shown(std::string_view text, int fd = STDOUT_FILENO) {
    return ::isatty(fd) != 0 ? printable(text) : std::string(text);
}

// "1 arquivo", "2 arquivos": the word that follows a count.
std::string counted(std::size_t count, std::string_view one, std::string_view many) {
    return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// A size match is all the preview compares: "mesmo tamanho", never "idêntico".
std::string collision_summary(std::size_t count, std::size_t same_size, std::size_t different) {
    return std::to_string(count) + " (" + std::to_string(same_size) + " com o mesmo tamanho, " +
           std::to_string(different) + " " + (different == 1 ? "diferente" : "diferentes") + ")";
}

void print_preview(const workflow::PreflightResult& preview) {
    std::cout << "Origem: " << shown(preview.source) << "\n"
              << "Arquivos: " << preview.total_files << " (" << reports::human(Json(preview.total_bytes)) << ")\n"
              << "Pastas de destino:\n";
    for (const auto& target : preview.targets) std::cout << "  " << shown(target) << "\n";
    std::cout.flush();
    for (const auto& warning : preview.warnings) std::cerr << "Aviso: " << shown(warning, STDERR_FILENO) << "\n";
    if (preview.collision_count > 0) {
        std::cout << "Colisões: "
                  << collision_summary(preview.collision_count, preview.collision_identical, preview.collision_different)
                  << "\n";
    }
    std::cout.flush();
}

// The conflicting files a refusal lists: a screen's worth on a terminal, so that the advice
// below them stays in sight.
std::size_t listed_collisions() {
    constexpr std::size_t IN_A_PIPE = 20;
    constexpr std::size_t AROUND_THE_LIST = 8;
    if (::isatty(STDOUT_FILENO) == 0) return IN_A_PIPE;
    const auto rows = terminal_size(STDOUT_FILENO).rows;
    return rows > AROUND_THE_LIST + 3 ? rows - AROUND_THE_LIST : 3;
}

void print_choice(const Json& choice) {
    std::cout << "O destino já está ocupado; nada foi enfileirado.\n";
    for (const auto& folder : choice["existing_folders"]) {
        std::cout << "  Pasta existente: " << shown(folder.get<std::string>()) << "\n";
    }
    const auto count = choice["collision_count"].get<std::size_t>();
    std::cout << "  Colisões: "
              << collision_summary(count, choice["collision_identical"].get<std::size_t>(),
                                   choice["collision_different"].get<std::size_t>())
              << "\n";
    const std::size_t most = listed_collisions();
    std::size_t listed = 0;
    for (const auto& entry : choice["collisions"]) {
        if (listed == most) break;
        std::cout << "    " << (entry["kind"] == "identical" ? "mesmo tamanho " : "diferente     ")
                  << shown(entry["target"].get<std::string>()) << "\n";
        ++listed;
    }
    if (count > listed) std::cout << "    e mais " << counted(count - listed, "arquivo", "arquivos") << "\n";
    if (choice["can_sequence"].get<bool>()) {
        std::cout << "Use --on-conflict sequence para gravar na nova pasta \""
                  << shown(choice["suggested_folder"].get<std::string>()) << "\",\n"
                  << "ou --on-conflict merge para adicionar à pasta existente.\n";
    } else {
        std::cout << "Use --on-conflict merge para adicionar ao destino existente.\n";
    }
}

// Without --folder nor --no-folder the copy would land in the destinations' root among what
// they hold: on a terminal the operator names the folder, elsewhere the command refuses.
bool ask_folder(BackupOptions& options) {
    if (::isatty(STDIN_FILENO) == 0) {
        std::cerr << EMPTY_FOLDER_MESSAGE << "\n";
        return false;
    }
    std::cout << "Nome da pasta do backup em cada destino (o evento), ou Enter para desistir: " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer) || answer.find_first_not_of(" \t") == std::string::npos) {
        std::cerr << "\n" << EMPTY_FOLDER_MESSAGE << "\n";
        return false;
    }
    options.spec["folder"] = answer;
    return true;
}

// Ctrl-C cancels the followed job through the operator control, at once, from the signal
// thread; a Ctrl-C that comes before the job is queued cancels it as soon as it is. Its
// message goes through the job's display, which clears the bars it would land among.
class Interruption {
public:
    void signalled() {
        std::lock_guard guard(mutex_);
        if (asked_) return;
        asked_ = true;
        cancel();
    }
    void follow(workflow::WorkflowManager* manager, std::string id, JobDisplay* display) {
        std::lock_guard guard(mutex_);
        manager_ = manager;
        id_ = std::move(id);
        display_ = display;
        if (asked_) cancel();
    }
    // The job was still running when the operator interrupted it.
    bool cut_short() {
        std::lock_guard guard(mutex_);
        return cut_short_;
    }

private:
    void cancel() {
        if (manager_ == nullptr) return;
        display_->print_error(std::string(CANCELLING_MESSAGE));
        cut_short_ = manager_->cancel(id_).value("ok", false);
    }
    std::mutex mutex_;
    bool asked_ = false;
    bool cut_short_ = false;
    workflow::WorkflowManager* manager_ = nullptr;
    std::string id_;
    JobDisplay* display_ = nullptr;
};

int follow(workflow::WorkflowManager& manager, const std::string& id, Interruption& interruption) {
    JobDisplay display(id, ::isatty(STDOUT_FILENO) != 0);
    manager.observe([&display](const std::string& job_id, const Json& event) { display.on_event(job_id, event); });
    interruption.follow(&manager, id, &display);
    // A state change the database could not store leaves the job where it was: stop following.
    while (!workflow::is_finished(manager.job(id).value("state", "")) && manager.storage_failure().empty()) {
        display.refresh(manager.job(id));
        std::this_thread::sleep_for(FOLLOW_INTERVAL);
    }
    display.close();
    // Also when the job then ended on a state that could be stored.
    const std::string failure = manager.storage_failure();
    if (!failure.empty()) std::cerr << shown(failure, STDERR_FILENO) << "\n";
    // Other jobs of this data directory run to their end; closing would cancel them.
    const auto others_running = [&manager] { return manager.busy() && manager.storage_failure().empty(); };
    if (others_running()) std::cout << "Aguardando outros trabalhos deste computador terminarem..." << std::endl;
    while (others_running()) std::this_thread::sleep_for(FOLLOW_INTERVAL);
    interruption.follow(nullptr, {}, nullptr);
    manager.observe({});
    const auto view = manager.job(id);
    const auto state = workflow::parse_state(view.value("state", ""));
    for (const auto& line : closing_lines(view)) std::cout << shown(line) << "\n";
    for (const auto& path : manager.pdf_reports(id)) std::cout << "Relatório PDF: " << shown(path) << "\n";
    const Json folders = view.value("destination_status", Json::object());
    for (const auto& [root, status] : folders.items()) {
        if (!status.contains("history")) continue;
        std::cout << shown(status["history"].get<std::string>()) << " em " << shown(root) << "\n";
    }
    std::cout.flush();
    if (interruption.cut_short() || !manager.storage_failure().empty()) return EXIT_FAILED;
    return state == workflow::VERIFIED || state == workflow::COPIED ? EXIT_DONE : EXIT_FAILED;
}

}  // namespace

int backup_command(const std::vector<std::string>& args) {
    BackupOptions options;
    try {
        options = parse_backup_options(args);
    } catch (const UsageError& error) {
        std::cerr << error.what() << "\n\nUso:\n" << BACKUP_USAGE << "Mais em: veldan-cli backup --help\n";
        return EXIT_USAGE;
    }
    if (options.folder_missing && !ask_folder(options)) return EXIT_USAGE;
    // Before any thread exists, so that every thread leaves Ctrl-C to the signal thread.
    Interruption interruption;
    CancelOnSignal on_signal([&interruption] { interruption.signalled(); });
    try {
        const auto data_root = engine::data_dir();
        auto held = workflow::ProcessLock::try_acquire(data_root);
        if (!held) {
            std::cerr << workflow::ALREADY_OPEN_MESSAGE << "\n";
            return EXIT_ALREADY_OPEN;
        }
        // The workers start only once this run's job is queued: a request refused on the way
        // must not start, and then cut short, the jobs that earlier runs left queued.
        workflow::WorkflowManager manager(data_root, false);
        int status = EXIT_FAILED;
        try {
            print_preview(workflow::prepare(options.spec));
            const auto queued = manager.enqueue(options.spec, options.policy);
            if (queued["needs_choice"].get<bool>()) {
                print_choice(queued);
                status = EXIT_NEEDS_CHOICE;
            } else {
                std::cout << "Trabalho " << queued["job_id"].get<std::string>() << " na fila (pasta: "
                          << shown(queued["folder"].get<std::string>()) << ")." << std::endl;
                manager.start();
                status = follow(manager, queued["job_id"].get<std::string>(), interruption);
            }
        } catch (const std::exception& error) {
            std::cerr << shown(error.what(), STDERR_FILENO) << "\n";
        }
        if (!stop_manager(manager)) return EXIT_FAILED;
        return status;
    } catch (const std::exception& error) {
        std::cerr << shown(error.what(), STDERR_FILENO) << "\n";
        return EXIT_FAILED;
    }
}

}  // namespace veldan::cli
