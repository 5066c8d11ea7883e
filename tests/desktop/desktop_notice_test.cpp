// The end-of-job notice as a notification service receives it, on a private session bus with
// a service of the test's own.
#include "desktop/desktop_notice.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veldan::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* INTERFACE = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

struct Received {
    std::string app;
    std::string icon;
    std::string summary;
    std::string body;
    int urgency = -1;
};

// A bus daemon of the test's own with a notification service that keeps what it is sent.
class NotificationService {
public:
    NotificationService() {
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
        gint out = -1;
        if (!g_spawn_async_with_pipes(nullptr, const_cast<gchar**>(argv), nullptr,
                                      GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                                      &daemon_, nullptr, &out, nullptr, nullptr)) {
            skip_reason_ = "dbus-daemon is not installed";
            return;
        }
        std::string address;
        char c = 0;
        while (::read(out, &c, 1) == 1 && c != '\n') address += c;
        ::close(out);
        bus_ = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (bus_ == nullptr) {
            skip_reason_ = "the private bus did not answer";
            return;
        }
        node_ = g_dbus_node_info_new_for_xml(INTERFACE, nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer self) {
                auto* service = static_cast<NotificationService*>(self);
                const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
                guint32 replaces = 0;
                GVariant* hints = nullptr;
                g_variant_get(parameters, "(&su&s&s&s^a&s@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                              &hints, nullptr);
                Received received{app, icon, summary, body};
                guchar urgency = 0;
                if (g_variant_lookup(hints, "urgency", "y", &urgency)) received.urgency = urgency;
                g_variant_unref(hints);
                service->received_.push_back(received);
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1U));
            },
            nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", node_->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        GVariant* owned = g_dbus_connection_call_sync(
            bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.freedesktop.Notifications", 0U), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            nullptr);
        if (owned == nullptr) {
            skip_reason_ = "the notification name could not be taken";
            return;
        }
        g_variant_unref(owned);
        g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
    }

    ~NotificationService() {
        // The program's shared connection would end the test process when its bus goes away.
        if (skip_reason_.empty()) {
            if (GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
                g_dbus_connection_set_exit_on_close(shared, FALSE);
                g_object_unref(shared);
            }
        }
        g_unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (bus_ != nullptr) g_object_unref(bus_);
        if (node_ != nullptr) g_dbus_node_info_unref(node_);
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
            g_spawn_close_pid(daemon_);
        }
    }

    const std::string& skip_reason() const { return skip_reason_; }

    // Runs the main loop until `count` notifications arrived or a long time passed.
    const std::vector<Received>& wait_for(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (received_.size() < count && std::chrono::steady_clock::now() < deadline) {
            if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(10ms);
        }
        return received_;
    }

private:
    GPid daemon_ = 0;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    std::vector<Received> received_;
    std::string skip_reason_;
};

TEST(DesktopNotice, ReachesTheServiceWithItsTextAndUrgency) {
    NotificationService service;
    if (!service.skip_reason().empty()) GTEST_SKIP() << service.skip_reason();

    show_desktop_notice({"Backup com falha · NÃO retire o cartão", "Fotos <b> & Cia: A cópia do cartão falhou.", true});
    show_desktop_notice({"Backup verificado · pode retirar o cartão", "Casamento: Todas as cópias foram conferidas.",
                         false});
    // Each notice goes out on its own: they may arrive in either order.
    auto received = service.wait_for(2);
    ASSERT_EQ(received.size(), 2u);
    if (received[0].urgency != 2) std::swap(received[0], received[1]);
    EXPECT_EQ(received[0].app, "VELDAN Zud Iriza");
    EXPECT_EQ(received[0].summary, "Backup com falha · NÃO retire o cartão");
    // The body is read as markup: a folder's name is shown as written.
    EXPECT_EQ(received[0].body, "Fotos &lt;b&gt; &amp; Cia: A cópia do cartão falhou.");
    EXPECT_EQ(received[0].urgency, 2) << "critical: stays until dismissed";
    EXPECT_EQ(received[0].icon, "dialog-warning");
    EXPECT_EQ(received[1].summary, "Backup verificado · pode retirar o cartão");
    EXPECT_EQ(received[1].body, "Casamento: Todas as cópias foram conferidas.");
    EXPECT_EQ(received[1].urgency, 1);
}

}  // namespace
}  // namespace veldan::desktop
