#include "desktop/gtk_shell.hpp"

#include <glib-unix.h>

#include <csignal>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "core/json.hpp"
#include "desktop/page.hpp"
#include "desktop/window_layout.hpp"

namespace veldan::desktop {

namespace {

constexpr const char* CLOSE_QUESTION = "Fechar o VELDAN Zud Iriza?";
constexpr const char* CLOSE_DETAIL =
    "Cópias em andamento serão interrompidas e retomadas quando o programa for aberto de novo.";
constexpr const char* CONFIRM_KEY = "veldan-close-confirmation";
// Set on a window that closes without asking (an update is taking over).
constexpr const char* NO_CONFIRM_KEY = "veldan-close-unconfirmed";

Rect first_screen() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display != nullptr ? gdk_display_get_monitor(display, 0) : nullptr;
    if (monitor == nullptr) throw std::runtime_error("A sessão gráfica não informou nenhuma tela.");
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    return {area.x, area.y, area.width, area.height};
}

void paint_background(GtkWidget* window, std::string_view colour) {
    GtkCssProvider* css = gtk_css_provider_new();
    const std::string rule = "window { background-color: " + std::string(colour) + "; }";
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

// The page is loaded once from its own text; whatever would take the view elsewhere (a file
// dropped on the window, a link) is refused.
gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri != nullptr && std::string_view(uri) == "about:blank") return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Text fields keep their copy and paste menu; elsewhere "reload" or "back" would only lose
// the workspace's state.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
    return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
}

WebKitWebView* make_view(WebKitWebContext* context, WebKitUserContentManager* content, bool automation,
                         std::string_view background) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, "is-controlled-by-automation",
                                              static_cast<gboolean>(automation), nullptr));
    g_object_unref(settings);
    GdkRGBA colour{};
    gdk_rgba_parse(&colour, std::string(background).c_str());
    webkit_web_view_set_background_color(view, &colour);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    return view;
}

GtkWidget* make_window(std::string_view title, const Rect& place, std::string_view background, WebKitWebView* view) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), std::string(title).c_str());
    gtk_window_move(GTK_WINDOW(window), place.x, place.y);
    paint_background(window, background);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    return window;
}

// The operator answers later; `respond` runs once with the dialog's response.
void on_response(GtkWidget* dialog, std::function<void(GtkDialog*, int)> respond) {
    using Respond = std::function<void(GtkDialog*, int)>;
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) { (*static_cast<Respond*>(data))(d, response); }),
        new Respond(std::move(respond)), [](gpointer data, GClosure*) { delete static_cast<Respond*>(data); },
        GConnectFlags(0));
}

gboolean confirm_close(GtkWidget* window, GdkEvent*, gpointer) {
    if (g_object_get_data(G_OBJECT(window), NO_CONFIRM_KEY) != nullptr) return FALSE;
    if (g_object_get_data(G_OBJECT(window), CONFIRM_KEY) != nullptr) return TRUE;
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", CLOSE_QUESTION);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", CLOSE_DETAIL);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Continuar aberto", GTK_RESPONSE_CANCEL, "_Fechar", GTK_RESPONSE_ACCEPT,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    g_object_set_data(G_OBJECT(window), CONFIRM_KEY, dialog);
    on_response(dialog, [window](GtkDialog* d, int response) {
        g_object_set_data(G_OBJECT(window), CONFIRM_KEY, nullptr);
        gtk_widget_destroy(GTK_WIDGET(d));
        if (response == GTK_RESPONSE_ACCEPT) gtk_widget_destroy(window);
    });
    gtk_widget_show(dialog);
    return TRUE;
}

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string envelope;
};

// Hands a finished call's envelope to the page, on the main thread.
void post_reply(WebKitScriptMessageReply* reply, JSCContext* context, std::string envelope) {
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* pending = static_cast<PendingReply*>(data);
            JSCValue* value = jsc_value_new_from_json(pending->context, pending->envelope.c_str());
            webkit_script_message_reply_return_value(pending->reply, value);
            g_object_unref(value);
            return G_SOURCE_REMOVE;
        },
        new PendingReply{reply, context, std::move(envelope)},
        [](gpointer data) {
            auto* pending = static_cast<PendingReply*>(data);
            webkit_script_message_reply_unref(pending->reply);
            g_object_unref(pending->context);
            delete pending;
        });
}

}  // namespace

GtkShell::GtkShell(DesktopAPI& api, const std::string& page, bool automation) : api_(api) {
    const WindowLayout layout = window_layout(first_screen());

    context_ = webkit_web_context_new_ephemeral();
    if (automation) {
        webkit_web_context_set_automation_allowed(context_, TRUE);
        g_signal_connect(context_, "automation-started",
                         G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                             g_signal_connect(session, "create-web-view",
                                              G_CALLBACK(+[](WebKitAutomationSession*, gpointer shell) {
                                                  return static_cast<GtkShell*>(shell)->workspace_view_;
                                              }),
                                              self);
                         }),
                         this);
    }
    content_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "veldan", nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::veldan", G_CALLBACK(on_message), this);

    WebKitWebView* splash_view = make_view(context_, content_, automation, SPLASH_BACKGROUND);
    splash_ = make_window(SPLASH_TITLE, layout.splash, SPLASH_BACKGROUND, splash_view);
    gtk_window_set_decorated(GTK_WINDOW(splash_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(splash_), FALSE);
    gtk_widget_set_size_request(splash_, layout.splash.width, layout.splash.height);

    workspace_view_ = make_view(context_, content_, automation, WORKSPACE_BACKGROUND);
    workspace_ = make_window(WINDOW_TITLE, layout.workspace, WORKSPACE_BACKGROUND, workspace_view_);
    gtk_window_set_default_size(GTK_WINDOW(workspace_), layout.workspace.width, layout.workspace.height);
    GdkGeometry minimum{};
    minimum.min_width = layout.min_width;
    minimum.min_height = layout.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(workspace_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    g_signal_connect(workspace_, "delete-event", G_CALLBACK(confirm_close), nullptr);

    // Closing the splash before the workspace was entered would otherwise leave a hidden window
    // holding the data directory: the program ends instead.
    g_signal_connect(splash_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         auto* shell = static_cast<GtkShell*>(self);
                         if (!shell->entered_ && shell->workspace_ != nullptr) gtk_widget_destroy(shell->workspace_);
                         return FALSE;
                     }),
                     this);
    for (GtkWidget* window : {splash_, workspace_}) {
        g_signal_connect(
            window, "destroy",
            G_CALLBACK(+[](GtkWidget* gone, gpointer self) { static_cast<GtkShell*>(self)->window_gone(gone); }), this);
    }

    webkit_web_view_load_html(splash_view, splash_page(page).c_str(), nullptr);
    webkit_web_view_load_html(workspace_view_, workspace_page(page).c_str(), nullptr);
    gtk_widget_show(splash_);
}

GtkShell::~GtkShell() {
    for (GtkWidget* window : {splash_, workspace_}) {
        if (window != nullptr) gtk_widget_destroy(window);
    }
    g_object_unref(content_);
    g_object_unref(context_);
}

void GtkShell::window_gone(GtkWidget* window) {
    if (window == splash_) splash_ = nullptr;
    if (window == workspace_) {
        workspace_ = nullptr;
        workspace_view_ = nullptr;
    }
    if (splash_ == nullptr && workspace_ == nullptr && gtk_main_level() > 0) gtk_main_quit();
}

void GtkShell::run() {
    // A session that ends (logout, Ctrl-C in a terminal) closes the windows without asking, so
    // that the jobs are shut down properly rather than killed.
    const auto close_all = +[](gpointer self) -> gboolean {
        auto* shell = static_cast<GtkShell*>(self);
        for (GtkWidget* window : {shell->splash_, shell->workspace_}) {
            if (window != nullptr) gtk_widget_destroy(window);
        }
        return G_SOURCE_REMOVE;
    };
    const guint on_term = g_unix_signal_add(SIGTERM, close_all, this);
    const guint on_int = g_unix_signal_add(SIGINT, close_all, this);
    gtk_main();
    if (close_timer_ != 0) g_source_remove(close_timer_);
    close_timer_ = 0;
    for (guint source : {on_term, on_int}) {
        if (GSource* pending = g_main_context_find_source_by_id(nullptr, source)) g_source_destroy(pending);
    }
    tasks_.close();
    std::unique_lock lock(calls_mutex_);
    calls_done_.wait(lock, [&] { return running_calls_ == 0; });
}

gboolean GtkShell::on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer self) {
    char* text = jsc_value_to_json(message, 0);
    std::string json = text != nullptr ? text : "null";
    g_free(text);
    webkit_script_message_reply_ref(reply);
    auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
    static_cast<GtkShell*>(self)->start_call(std::move(json), reply, context);
    return TRUE;
}

void GtkShell::start_call(std::string message, WebKitScriptMessageReply* reply, JSCContext* context) {
    {
        std::lock_guard guard(calls_mutex_);
        ++running_calls_;
    }
    std::thread([this, message = std::move(message), reply, context] {
        post_reply(reply, context, core::json_compact(api_.call_message(message)));
        std::lock_guard guard(calls_mutex_);
        --running_calls_;
        calls_done_.notify_all();
    }).detach();
}

bool GtkShell::bring_forward() {
    auto raised = std::make_shared<bool>(false);
    tasks_.run([this, raised](MainThreadTasks::Finish finish) {
        GtkWidget* window = entered_ || splash_ == nullptr ? workspace_ : splash_;
        if (window != nullptr) {
            gtk_window_present(GTK_WINDOW(window));
            *raised = true;
        }
        finish();
    });
    return *raised;
}

void GtkShell::enter_workspace() {
    tasks_.run([this](MainThreadTasks::Finish finish) {
        entered_ = true;
        if (workspace_ != nullptr) {
            gtk_widget_show(workspace_);
            gtk_window_present(GTK_WINDOW(workspace_));
        }
        if (splash_ != nullptr) gtk_widget_destroy(splash_);
        finish();
    });
}

void GtkShell::stop_close_confirmation() {
    tasks_.run([this](MainThreadTasks::Finish finish) {
        for (GtkWidget* window : {splash_, workspace_}) {
            if (window != nullptr) g_object_set_data(G_OBJECT(window), NO_CONFIRM_KEY, GINT_TO_POINTER(1));
        }
        finish();
    });
}

void GtkShell::close_windows_after(std::chrono::milliseconds delay) {
    tasks_.run([this, delay](MainThreadTasks::Finish finish) {
        if (close_timer_ == 0) {
            close_timer_ = g_timeout_add(static_cast<guint>(delay.count()), +[](gpointer self) -> gboolean {
                auto* shell = static_cast<GtkShell*>(self);
                shell->close_timer_ = 0;
                for (GtkWidget* window : {shell->workspace_, shell->splash_}) {
                    if (window != nullptr) g_object_set_data(G_OBJECT(window), NO_CONFIRM_KEY, GINT_TO_POINTER(1));
                }
                if (shell->workspace_ != nullptr) gtk_widget_destroy(shell->workspace_);
                if (shell->splash_ != nullptr) gtk_widget_destroy(shell->splash_);
                return G_SOURCE_REMOVE;
            }, this);
        }
        finish();
    });
}

std::vector<std::string> GtkShell::run_chooser(GtkFileChooserAction action, const char* title, const char* accept,
                                               std::function<void(GtkFileChooser*)> setup) {
    auto chosen = std::make_shared<std::vector<std::string>>();
    const bool answered = tasks_.run([&, chosen](MainThreadTasks::Finish finish) {
        GtkWidget* dialog =
            gtk_file_chooser_dialog_new(title, workspace_ != nullptr ? GTK_WINDOW(workspace_) : nullptr, action,
                                        "_Cancelar", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
        setup(GTK_FILE_CHOOSER(dialog));
        on_response(dialog, [chosen, finish](GtkDialog* d, int response) {
            if (response == GTK_RESPONSE_ACCEPT) {
                GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                for (GSList* name = names; name != nullptr; name = name->next) {
                    chosen->emplace_back(static_cast<const char*>(name->data));
                }
                g_slist_free_full(names, g_free);
            }
            gtk_widget_destroy(GTK_WIDGET(d));
            finish();
        });
        gtk_widget_show(dialog);
    });
    return answered ? *chosen : std::vector<std::string>{};
}

std::vector<std::string> GtkShell::choose_folder() {
    return run_chooser(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Escolher pasta", "_Selecionar", [](GtkFileChooser*) {});
}

std::vector<std::string> GtkShell::choose_files() {
    return run_chooser(GTK_FILE_CHOOSER_ACTION_OPEN, "Escolher arquivos", "_Abrir",
                       [](GtkFileChooser* chooser) { gtk_file_chooser_set_select_multiple(chooser, TRUE); });
}

std::optional<std::string> GtkShell::choose_save_path(const std::string& proposed_name, const FileType& type) {
    const auto chosen =
        run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, "Salvar relatório", "_Salvar", [&](GtkFileChooser* chooser) {
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            gtk_file_chooser_set_current_name(chooser, proposed_name.c_str());
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, type.label.c_str());
            gtk_file_filter_add_pattern(filter, type.pattern.c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        });
    if (chosen.empty()) return std::nullopt;
    return chosen.front();
}

}  // namespace veldan::desktop
