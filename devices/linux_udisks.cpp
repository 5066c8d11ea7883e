// Ejection through udisks2 on the system D-Bus: the desktop's own disk service, which may
// unmount and power off a card for the logged-in operator without root.
#include <gio/gio.h>
#include <sys/sysmacros.h>

#include <optional>
#include <string>

#include "devices/linux_ejection.hpp"

namespace veldan::devices {
namespace {

constexpr const char* UDISKS = "org.freedesktop.UDisks2";
constexpr const char* MANAGER_PATH = "/org/freedesktop/UDisks2";
constexpr const char* BLOCK_INTERFACE = "org.freedesktop.UDisks2.Block";
constexpr const char* DEVICE_BUSY = "org.freedesktop.UDisks2.Error.DeviceBusy";
constexpr int QUERY_TIMEOUT_MS = 5000;
// Unmounting writes out what is still cached for the card, which takes a while on slow cards.
constexpr int ACTION_TIMEOUT_MS = 120000;

struct BlockObject {
    std::string path;
    std::string drive;  // "/" when the block device belongs to no drive
};

class UdisksEjection final : public EjectionBackend {
public:
    explicit UdisksEjection(GDBusConnection* bus) : bus_(bus) {}
    ~UdisksEjection() override { g_object_unref(bus_); }
    UdisksEjection(const UdisksEjection&) = delete;
    UdisksEjection& operator=(const UdisksEjection&) = delete;

    UnmountResult unmount(const MountEntry&, DeviceNumber device) override {
        const std::optional<BlockObject> block = find_block(device);
        if (!block) return {UnmountResult::Status::failed, {}};
        // No "force" option: udisks2 answers DeviceBusy while anything uses the card.
        GError* error = call(block->path, "org.freedesktop.UDisks2.Filesystem", "Unmount");
        if (!error) return {};
        gchar* remote = g_dbus_error_get_remote_error(error);
        const bool busy = remote && std::string(remote) == DEVICE_BUSY;
        UnmountResult result{busy ? UnmountResult::Status::busy : UnmountResult::Status::failed, error->message};
        g_free(remote);
        g_error_free(error);
        return result;
    }

    bool power_off(const BlockDisk& disk) override {
        const std::optional<BlockObject> block = find_block(disk.number);
        if (!block || block->drive == "/") return false;
        GError* error = call(block->drive, "org.freedesktop.UDisks2.Drive", "PowerOff");
        if (!error) return true;
        g_error_free(error);
        return false;
    }

private:
    // Calls a method whose only argument is an empty options dictionary; the error, if any.
    GError* call(const std::string& object, const char* interface, const char* method) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus_, UDISKS, object.c_str(), interface, method,
                                                      g_variant_new("(a{sv})", nullptr), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, ACTION_TIMEOUT_MS, nullptr, &error);
        if (reply) g_variant_unref(reply);
        return error;
    }

    std::optional<BlockObject> find_block(DeviceNumber device) {
        GVariant* reply = g_dbus_connection_call_sync(bus_, UDISKS, MANAGER_PATH, "org.freedesktop.DBus.ObjectManager",
                                                      "GetManagedObjects", nullptr, G_VARIANT_TYPE("(a{oa{sa{sv}}})"),
                                                      G_DBUS_CALL_FLAGS_NONE, QUERY_TIMEOUT_MS, nullptr, nullptr);
        if (!reply) return std::nullopt;
        const guint64 wanted = makedev(device.major, device.minor);
        std::optional<BlockObject> found;
        GVariantIter* objects = nullptr;
        g_variant_get(reply, "(a{oa{sa{sv}}})", &objects);
        const gchar* path = nullptr;
        GVariant* interfaces = nullptr;
        while (!found && g_variant_iter_next(objects, "{&o@a{sa{sv}}}", &path, &interfaces)) {
            if (GVariant* block = g_variant_lookup_value(interfaces, BLOCK_INTERFACE, G_VARIANT_TYPE("a{sv}"))) {
                guint64 number = 0;
                const gchar* drive = "/";
                if (g_variant_lookup(block, "DeviceNumber", "t", &number) && number == wanted) {
                    g_variant_lookup(block, "Drive", "&o", &drive);
                    found = BlockObject{path, drive};
                }
                g_variant_unref(block);
            }
            g_variant_unref(interfaces);
        }
        g_variant_iter_free(objects);
        g_variant_unref(reply);
        return found;
    }

    GDBusConnection* bus_;
};

}  // namespace

std::unique_ptr<EjectionBackend> udisks_ejection() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    if (!bus) return nullptr;
    // A ping starts udisks2 where the bus can activate it and fails at once where there is none.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, UDISKS, MANAGER_PATH, "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, QUERY_TIMEOUT_MS, nullptr, nullptr);
    if (!reply) {
        g_object_unref(bus);
        return nullptr;
    }
    g_variant_unref(reply);
    return std::make_unique<UdisksEjection>(bus);
}

}  // namespace veldan::devices
