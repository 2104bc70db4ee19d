/*
 * Makes one blocking D-Bus call to logind and wraps the descriptor it answers with in a lock
 * object the caller owns, returning early with a reason when a step fails.
 */
#include "platform/inhibit.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "platform/owned_fd.h"

namespace platform {

namespace {

// The lock lasts as long as its descriptor stays open.
class FdLock final : public InhibitLock {
public:
    explicit FdLock(int fd) : fd_(fd) {}

private:
    OwnedFd fd_;
};

std::string take_error(GError * error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

Result<std::unique_ptr<InhibitLock>> inhibit_idle(Bus bus, const std::string & who, const std::string & why) {
    GError * error = nullptr;
    GDBusConnection * conn = g_bus_get_sync(bus == Bus::System ? G_BUS_TYPE_SYSTEM : G_BUS_TYPE_SESSION, nullptr, &error);
    if (!conn) return fail(take_error(error));
    GUnixFDList * fds = nullptr;
    // Blocks the calling thread for at most 5000 ms; the call takes over the floating parameters.
    GVariant * reply = g_dbus_connection_call_with_unix_fd_list_sync(
        conn, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "idle", who.c_str(), why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
    g_object_unref(conn);
    if (!reply) return fail(take_error(error));
    gint32 index = -1;
    // An "h" value is an index into the descriptor list sent with the reply: 0 means the first
    // entry of fds.
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (fds) {
        // Returns a duplicate, so the lock outlives the list, which closes its own descriptors
        // when freed.
        fd = g_unix_fd_list_get(fds, index, &error);
        g_object_unref(fds);
    }
    // A reply without a list sets no GError, hence the fixed text.
    if (fd < 0) return fail(error ? take_error(error) : std::string("the lock came without a descriptor"));
    return std::unique_ptr<InhibitLock>(std::make_unique<FdLock>(fd));
}

}  // namespace platform
