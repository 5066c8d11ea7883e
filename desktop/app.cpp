#include "desktop/app.hpp"

#include <gtk/gtk.h>

#include <clocale>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "desktop/desktop_api.hpp"
#include "desktop/failure_log.hpp"
#include "desktop/gtk_shell.hpp"
#include "desktop/page.hpp"
#include "desktop/single_instance.hpp"
#include "engine/storage.hpp"
#include "maintenance/link_diagnostic.hpp"
#include "workflow/manager.hpp"
#include "workflow/process_lock.hpp"

namespace {

using namespace veldan;

// Set to "1" in the environment, lets a WebDriver session drive the workspace page; only
// end-to-end tests ask for it. Never an argument: the command line is ignored.
constexpr const char* AUTOMATION_VARIABLE = "VELDAN_AUTOMATION";

constexpr const char* HELP =
    "VELDAN Zud Iriza — cópia de cartões de câmera com verificação SHA-256\n"
    "\n"
    "Uso:\n"
    "  veldan              abre a janela (ou traz à frente a que já está aberta)\n"
    "  veldan --help       mostra esta ajuda\n"
    "  veldan --version    mostra a versão instalada\n"
    "\n"
    "Para scripts e máquinas sem tela: veldan-cli --help\n"
    "\n"
    "Saída:\n"
    "  0  a janela foi fechada, ou entregue à que já estava aberta\n"
    "  1  o programa não pôde abrir\n";

bool automation_requested() {
    const char* value = std::getenv(AUTOMATION_VARIABLE);
    return value != nullptr && std::string_view(value) == "1";
}

constexpr const char* NO_DISPLAY_MESSAGE =
    "Nenhuma sessão gráfica disponível: o VELDAN Zud Iriza precisa de uma tela (X11 ou Wayland) para abrir suas "
    "janelas. Sem tela, use o veldan-cli, que faz as mesmas operações pela linha de comando.";

// The web view cannot open its windows.
class WindowHostUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

void show_message(const std::string& text, const char* title, GtkMessageType type) {
    if (gdk_display_get_default() == nullptr) return;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

int start(int& argc, char**& argv) {
    const bool automation = automation_requested();
    const auto data = engine::data_dir();
    auto instance = desktop::SingleInstance::acquire(data);
    // The windows' class is the one the menu entry names, whatever name started the program.
    g_set_prgname("veldan");
    const bool display = gtk_init_check(&argc, &argv);
    // After the start-up of GTK, which otherwise sets its own capitalised class.
    gdk_set_program_class("veldan");
    // Job data is written with locale-independent writers, but keep C's own number functions
    // (used by libraries) reading and writing a decimal point whatever the session's language.
    std::setlocale(LC_NUMERIC, "C");
    if (!instance) {
        if (!desktop::focus_existing_window(data)) {
            std::cerr << workflow::ALREADY_OPEN_MESSAGE << "\n";
            show_message(std::string(workflow::ALREADY_OPEN_MESSAGE), "VELDAN", GTK_MESSAGE_INFO);
        }
        return 0;
    }
    if (!display) throw WindowHostUnavailable(NO_DISPLAY_MESSAGE);
    // Before the workers start: a page that cannot be assembled must not leave a queued job
    // started and then cut short.
    const std::string page = desktop::load_embedded_page();

    workflow::WorkflowManager manager(data);
    desktop::DesktopAPI api(manager);
    try {
        desktop::GtkShell shell(api, page, automation);
        api.attach(&shell);
        instance->listen([&shell] { return shell.bring_forward(); });
        shell.run();
        instance->stop_listening();
        api.attach(nullptr);
    } catch (...) {
        instance->stop_listening();
        api.attach(nullptr);
        try {
            manager.shutdown();
        } catch (const std::exception&) {
            // The window failure is the one to report.
        }
        throw;
    }
    try {
        manager.shutdown();
    } catch (const std::exception& error) {
        // A worker is still inside a write: say so, then the manager waits for it to end
        // before the process leaves.
        std::cerr << error.what() << "\n";
        show_message(error.what(), "VELDAN", GTK_MESSAGE_WARNING);
    }
    return 0;
}

int fail(const std::exception& error) {
    const std::string message = desktop::startup_failure_message(error, desktop::log_startup_failure(error));
    show_message(message, desktop::STARTUP_FAILURE_TITLE, GTK_MESSAGE_ERROR);
    std::cerr << message << "\n";
    return 1;
}

}  // namespace

int veldan::desktop::run_app(int argc, char** argv) {
    // The elevated link test answers with its exit status alone: nothing else of the program
    // takes part, not the single-instance hand-over (an open window must not answer for it),
    // not the data directory, not a window.
    if (argc == 2 && std::string_view(argv[1]) == "--diagnose-links") return maintenance::diagnose_links_exit_status();
    // Asked from a terminal: answered there, without a display, the data directory or a window.
    if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
        std::cout << HELP;
        return 0;
    }
    try {
        return start(argc, argv);
    } catch (const std::exception& error) {
        return fail(error);
    } catch (...) {
        return fail(std::runtime_error("falha desconhecida"));
    }
}
