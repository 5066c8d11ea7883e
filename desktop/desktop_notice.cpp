#include "desktop/desktop_notice.hpp"

#include <gio/gio.h>

#include <memory>

namespace veldan::desktop {

namespace {

constexpr const char* APP_NAME = "VELDAN Zud Iriza";
// Urgency levels of the notification interface: a critical notice stays until dismissed.
constexpr guchar NORMAL = 1;
constexpr guchar CRITICAL = 2;

// Only a bus the session already has: looking for one otherwise would start a bus daemon that
// outlives the program.
bool session_bus_known() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const bool known = address != nullptr && !g_str_has_prefix(address, "autolaunch:");
    g_free(address);
    return known;
}

void send(GDBusConnection* bus, const JobNotice& notice) {
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(notice.urgent ? CRITICAL : NORMAL));
    // Services show the body as markup: a folder named "<b>" is shown as written.
    gchar* body = g_markup_escape_text(notice.body.c_str(), -1);
    g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                           "org.freedesktop.Notifications", "Notify",
                           g_variant_new("(susss@asa{sv}i)", APP_NAME, 0U,
                                         notice.urgent ? "dialog-warning" : "dialog-information",
                                         notice.title.c_str(), body, g_variant_new_strv(nullptr, 0), &hints, -1),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           // Sent as a call that expects its answer: sent as one that does not,
                           // the request did not always reach the service. A refusal (no
                           // service) is ignored.
                           [](GObject* connection, GAsyncResult* result, gpointer) {
                               GVariant* answer =
                                   g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, nullptr);
                               if (answer != nullptr) g_variant_unref(answer);
                           },
                           nullptr);
    g_free(body);
}

}  // namespace

void show_desktop_notice(const JobNotice& notice) {
    if (!session_bus_known()) return;
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            const std::unique_ptr<JobNotice> pending(static_cast<JobNotice*>(data));
            GDBusConnection* bus = g_bus_get_finish(result, nullptr);
            if (bus == nullptr) return;
            send(bus, *pending);
            g_object_unref(bus);
        },
        new JobNotice(notice));
}

}  // namespace veldan::desktop
