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
#include "core/release.hpp"
#include "desktop/desktop_notice.hpp"
#include "desktop/page.hpp"
#include "desktop/window_layout.hpp"

namespace veldan::desktop {

namespace {

constexpr const char* CONFIRM_KEY = "veldan-close-confirmation";
// Set on a window that closes without asking (an update is taking over).
constexpr const char* NO_CONFIRM_KEY = "veldan-close-unconfirmed";
// How often the windows look for a change that the database could not store.
constexpr guint STORAGE_WATCH_MS = 1000;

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

gboolean confirm_close(GtkWidget* window, GdkEvent*, gpointer manager) {
    if (g_object_get_data(G_OBJECT(window), NO_CONFIRM_KEY) != nullptr) return FALSE;
    if (g_object_get_data(G_OBJECT(window), CONFIRM_KEY) != nullptr) return TRUE;
    const CloseQuestion ask = close_question(static_cast<workflow::WorkflowManager*>(manager)->busy());
    GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", ask.question.c_str());
    if (!ask.detail.empty()) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", ask.detail.c_str());
    }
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

// The text of the page's own title element.
std::string page_title(std::string_view page) {
    constexpr std::string_view open = "<title>";
    const auto start = page.find(open);
    if (start == std::string_view::npos) return {};
    const auto end = page.find("</title>", start);
    if (end == std::string_view::npos) return {};
    return std::string(page.substr(start + open.size(), end - start - open.size()));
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

// Every window, the two of the page and the dialogs, shows the symbol in docks and task
// switchers. Without an SVG loader the windows keep the system's default picture.
void set_window_icon() {
    GdkPixbuf* icon =
        gdk_pixbuf_new_from_file_at_size(core::resource("assets/veldan-symbol.svg").c_str(), 256, 256, nullptr);
    if (icon == nullptr) return;
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
}

}  // namespace

GtkShell::GtkShell(DesktopAPI& api, const std::string& page, bool automation) : api_(api) {
    const WindowLayout layout = window_layout(first_screen());
    set_window_icon();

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

    splash_view_ = make_view(context_, content_, automation, SPLASH_BACKGROUND);
    splash_ = make_window(SPLASH_TITLE, layout.splash, SPLASH_BACKGROUND, splash_view_);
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
    g_signal_connect(workspace_, "delete-event", G_CALLBACK(confirm_close), &api_.manager);
    g_signal_connect(workspace_, "focus-in-event", G_CALLBACK(+[](GtkWidget* window, GdkEvent*, gpointer) -> gboolean {
                         gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
                         return FALSE;
                     }),
                     nullptr);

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

    // A window shown before its page has painted is an empty dark frame. Each window is mapped
    // transparent (the page only paints in a mapped window) and made opaque once its page has
    // painted two frames; the splash's page waits for the same before it boots. A view whose
    // web process died shows as it is, so the program never runs without a window.
    g_signal_connect(content_, "script-message-with-reply-received::veldanPainted",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer self) -> gboolean {
                         static_cast<GtkShell*>(self)->painted(jsc_value_to_boolean(message));
                         JSCValue* none = jsc_value_new_null(jsc_value_get_context(message));
                         webkit_script_message_reply_return_value(reply, none);
                         g_object_unref(none);
                         return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, "veldanPainted", nullptr);
    WebKitUserScript* painted_script = webkit_user_script_new(
        "requestAnimationFrame(() => requestAnimationFrame(() =>"
        " window.webkit.messageHandlers.veldanPainted.postMessage(window.__VELDAN_SPLASH__ === true)));",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_, painted_script);
    webkit_user_script_unref(painted_script);
    g_signal_connect(splash_view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         if (event == WEBKIT_LOAD_FINISHED) static_cast<GtkShell*>(self)->splash_loaded();
                     }),
                     this);
    g_signal_connect(splash_view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                         static_cast<GtkShell*>(self)->splash_loaded();
                         static_cast<GtkShell*>(self)->painted(true);
                     }),
                     this);
    g_signal_connect(workspace_view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                         static_cast<GtkShell*>(self)->painted(false);
                     }),
                     this);
    g_signal_connect(workspace_view_, "notify::title", G_CALLBACK(+[](WebKitWebView*, GParamSpec*, gpointer self) {
                         static_cast<GtkShell*>(self)->follow_title();
                     }),
                     this);

    link_->shell = this;
    api_.manager.observe([link = link_, &manager = api_.manager](const std::string& id, const core::Json& event) {
        if (event.value("kind", std::string()) != "state") return;
        const auto state = workflow::parse_state(event.value("state", std::string()));
        if (!state) return;
        std::optional<JobNotice> notice;
        try {
            notice = job_notice(*state, manager.job(id));
        } catch (const std::exception&) {
            return;
        }
        if (!notice) return;
        std::lock_guard guard(link->mutex);
        if (link->shell != nullptr) {
            link->shell->tasks_.post([shell = link->shell, notice = *notice] { shell->job_ended(notice); });
        }
    });

    storage_watch_ = g_timeout_add(
        STORAGE_WATCH_MS,
        +[](gpointer self) -> gboolean {
            static_cast<GtkShell*>(self)->watch_storage();
            return G_SOURCE_CONTINUE;
        },
        this);

    workspace_page_ = workspace_page(page);
    plain_title_ = page_title(workspace_page_);
    webkit_web_view_load_html(splash_view_, splash_page(page).c_str(), nullptr);
}

GtkShell::~GtkShell() {
    {
        std::lock_guard guard(link_->mutex);
        link_->shell = nullptr;
    }
    api_.manager.observe({});
    if (storage_watch_ != 0) g_source_remove(storage_watch_);
    if (storage_dialog_ != nullptr) gtk_widget_destroy(storage_dialog_);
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

void GtkShell::splash_loaded() {
    if (splash_loaded_) return;
    splash_loaded_ = true;
    if (splash_ != nullptr) {
        gtk_widget_set_opacity(splash_, splash_painted_ ? 1.0 : 0.0);
        gtk_widget_show(splash_);
    }
    // Behind the splash, so that both pages do not compete for the first paint.
    if (workspace_view_ != nullptr) webkit_web_view_load_html(workspace_view_, workspace_page_.c_str(), nullptr);
}

void GtkShell::painted(bool splash) {
    if (splash) {
        splash_painted_ = true;
        if (splash_ != nullptr) gtk_widget_set_opacity(splash_, 1.0);
        return;
    }
    workspace_painted_ = true;
    if (pending_enter_) {
        reveal_workspace();
        std::exchange(pending_enter_, nullptr)();
    }
}

void GtkShell::reveal_workspace() {
    entered_ = true;
    if (workspace_ != nullptr) {
        gtk_widget_set_opacity(workspace_, 1.0);
        gtk_widget_show(workspace_);
        gtk_window_present(GTK_WINDOW(workspace_));
    }
    if (splash_ != nullptr) gtk_widget_destroy(splash_);
}

void GtkShell::follow_title() {
    if (workspace_ == nullptr || workspace_view_ == nullptr) return;
    const char* title = webkit_web_view_get_title(workspace_view_);
    const bool own = title != nullptr && *title != '\0' && title != plain_title_;
    gtk_window_set_title(GTK_WINDOW(workspace_), own ? title : std::string(WINDOW_TITLE).c_str());
}

void GtkShell::job_ended(const JobNotice& notice) {
    show_desktop_notice(notice);
    if (workspace_ != nullptr && !gtk_window_is_active(GTK_WINDOW(workspace_))) {
        gtk_window_set_urgency_hint(GTK_WINDOW(workspace_), TRUE);
    }
}

void GtkShell::watch_storage() {
    const std::string failure = api_.manager.storage_failure();
    if (failure.empty() || failure == storage_failure_told_) return;
    storage_failure_told_ = failure;
    const JobNotice notice = unstored_notice(failure);
    show_desktop_notice(notice);
    if (storage_dialog_ == nullptr) {
        GtkWindow* owner = entered_ && workspace_ != nullptr ? GTK_WINDOW(workspace_) : nullptr;
        storage_dialog_ = gtk_message_dialog_new(owner, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                                 GTK_BUTTONS_CLOSE, "%s", notice.title.c_str());
        gtk_window_set_title(GTK_WINDOW(storage_dialog_), notice.title.c_str());
        gtk_window_set_keep_above(GTK_WINDOW(storage_dialog_), TRUE);
        on_response(storage_dialog_, [](GtkDialog* dialog, int) { gtk_widget_destroy(GTK_WIDGET(dialog)); });
        g_signal_connect(storage_dialog_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             static_cast<GtkShell*>(self)->storage_dialog_ = nullptr;
                         }),
                         this);
    }
    // A later failure replaces the text of a dialog still open.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(storage_dialog_), "%s", notice.body.c_str());
    gtk_widget_show(storage_dialog_);
    if (workspace_ != nullptr && !gtk_window_is_active(GTK_WINDOW(workspace_))) {
        gtk_window_set_urgency_hint(GTK_WINDOW(workspace_), TRUE);
    }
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
        if (!workspace_painted_ && workspace_ != nullptr) {
            gtk_widget_set_opacity(workspace_, 0.0);
            gtk_widget_show(workspace_);
            // A repeated request is answered with the first one.
            pending_enter_ = pending_enter_ ? [first = std::move(pending_enter_), finish] {
                first();
                finish();
            } : std::move(finish);
            return;
        }
        reveal_workspace();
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

std::optional<std::string> GtkShell::choose_save_path(const std::string& proposed_folder,
                                                      const std::string& proposed_name, const FileType& type) {
    // Never the program's working folder: the job's backup folder, else the user's documents.
    std::error_code ignored;
    std::string folder = proposed_folder;
    if (folder.empty() || !std::filesystem::is_directory(folder, ignored)) {
        const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
        folder = documents != nullptr && std::filesystem::is_directory(documents, ignored) ? documents : g_get_home_dir();
    }
    const auto chosen =
        run_chooser(GTK_FILE_CHOOSER_ACTION_SAVE, "Salvar relatório", "_Salvar", [&](GtkFileChooser* chooser) {
            gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
            gtk_file_chooser_set_current_folder(chooser, folder.c_str());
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
