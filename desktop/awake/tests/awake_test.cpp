// The idle lock taken from logind, against a stand-in login manager on the
// session bus.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "platform/inhibit.h"

namespace {

// GDBus checks an incoming call's arguments against this XML before dispatching it, so call() can
// unpack four strings without testing their types. The "h" result is a file descriptor handle.
constexpr const char * kXml = R"xml(<node><interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
  <arg type="s" direction="in"/><arg type="h" direction="out"/></method></interface></node>)xml";

// Owns org.freedesktop.login1 on the session bus in a thread of its own and
// answers Inhibit with the write end of a pipe, keeping the read end.
class FakeLogind {
public:
    // Returns only once run() has reported success or failure, so a test that asks for a lock
    // right after construction doesn't race the name request. The context is made first because
    // the thread uses it at once.
    FakeLogind() {
        ctx_ = g_main_context_new();
        thread_ = std::thread([this] { run(); });
        while (!ready_.load() && !failed_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~FakeLogind() {
        // The flag must be set before the wakeup: the loop in run() may be blocked in an
        // iteration, and when it returns it has to find stop_ already true. The join comes before
        // the unref and the close, since the thread uses both the context and read_end_.
        stop_.store(true);
        g_main_context_wakeup(ctx_);
        thread_.join();
        g_main_context_unref(ctx_);
        if (read_end_ >= 0) ::close(read_end_);
    }
    bool ok() const { return ready_.load(); }
    std::string asked() {
        std::lock_guard lock(m_);
        return asked_;
    }
    // True once the holder closed its end of the lock.
    bool released() {
        // Nothing is ever written to the pipe, so the poll wakes only when the last write end
        // closes; the read then returns 0, end of file. A lock still held after 2000 ms counts as
        // not released.
        pollfd p{read_end_, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return false;
        char c;
        return ::read(read_end_, &c, 1) == 0;
    }

private:
    static void call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant * params,
                     GDBusMethodInvocation * inv, gpointer data) {
        auto * self = static_cast<FakeLogind *>(data);
        const gchar *what, *who, *why, *mode;
        // "&s" borrows the strings from params without copying, so they are not freed here and
        // asked_ takes its own copy.
        g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
        {
            std::lock_guard lock(self->m_);
            self->asked_ = std::string(what) + "|" + who + "|" + why + "|" + mode;
        }
        int fds[2];
        if (::pipe(fds) != 0) return;
        // Stored before the reply goes out, because released() polls it once the caller has its
        // lock.
        self->read_end_ = fds[0];
        GUnixFDList * list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes the write end
        // The 0 is an index into the descriptor list, not a descriptor.
        g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), list);
        // Gives up this side's reference to the write end. A copy left open here would keep the
        // pipe from reaching end of file when the holder lets go.
        g_object_unref(list);
    }

    void run() {
        // Must come before the object is registered: GDBus delivers its method calls to the
        // context that is the thread's default at registration.
        g_main_context_push_thread_default(ctx_);
        // A connection of this thread's own, so its calls arrive in this thread's context.
        gchar * address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusConnection * own = address ? g_dbus_connection_new_for_address_sync(
                                              address,
                                              static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                              nullptr, nullptr, nullptr)
                                        : nullptr;
        g_free(address);
        GDBusNodeInfo * info = g_dbus_node_info_new_for_xml(kXml, nullptr);
        // Setting failed_ ends the constructor's wait; ok() then stays false and the test stops at
        // its assertion.
        if (!own || !info) {
            failed_.store(true);
            return;
        }
        static const GDBusInterfaceVTable vt = {&FakeLogind::call, nullptr, nullptr, {nullptr}};
        // Registered before the name is requested, so whoever finds the name on the bus also finds
        // the object.
        g_dbus_connection_register_object(own, "/org/freedesktop/login1", info->interfaces[0], &vt, this, nullptr, nullptr);
        GVariant * r = g_dbus_connection_call_sync(own, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                   "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr,
                                                   G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (r) g_variant_unref(r);
        ready_.store(r != nullptr);
        // The loop below runs even after a failed request, so the destructor ends the thread the
        // same way in both cases.
        if (!r) failed_.store(true);
        while (!stop_.load()) g_main_context_iteration(ctx_, TRUE);
        // The bus drops a connection's names when it closes, which lets the next test find no
        // login manager.
        g_dbus_connection_close_sync(own, nullptr, nullptr);
        g_object_unref(own);
        g_dbus_node_info_unref(info);
        g_main_context_pop_thread_default(ctx_);
    }

    GMainContext * ctx_;
    std::thread thread_;
    std::atomic<bool> ready_{false}, failed_{false}, stop_{false};
    std::mutex m_;
    std::string asked_;
    // -1 until Inhibit is first called; poll ignores a negative descriptor, so released() then
    // times out and answers false.
    int read_end_ = -1;
};

TEST(IdleLock, TakenFromTheLoginManagerAndReleasedWithTheHandle) {
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
    FakeLogind logind;
    ASSERT_TRUE(logind.ok());
    auto lock = platform::inhibit_idle(platform::Bus::Session, "Tavelle Ossler", "The Ossler listens to a meeting.");
    ASSERT_TRUE(lock.ok()) << lock.error();
    // "idle" and "block" are not passed by the test: inhibit_idle adds them itself.
    EXPECT_EQ(logind.asked(), "idle|Tavelle Ossler|The Ossler listens to a meeting.|block");
    // Destroys the handle inside the result, not the result; this alone must close the descriptor
    // that released() watches.
    lock->reset();
    EXPECT_TRUE(logind.released());
}

// Starts no FakeLogind, so it relies on nobody else owning the login manager's name on this
// session bus.
TEST(IdleLock, NoLoginManagerIsAFailureWithTheReason) {
    if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (run under dbus-run-session)";
    const auto lock = platform::inhibit_idle(platform::Bus::Session, "Tavelle Ossler", "r");
    ASSERT_FALSE(lock.ok());
    EXPECT_FALSE(lock.error().empty());
}

}  // namespace
