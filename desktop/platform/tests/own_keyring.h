// A keyring daemon of a test's own, for keychain cases that need a keyring
// the test run's one must not be turned into (none at all, locked, several
// keyrings): the test runs its own program again under dbus-run-session
// with a mode variable set, and the program, seeing the variable before any
// test starts, starts the daemon on that private bus, runs the scenario of
// the mode and exits with its outcome. The helpers here talk to the daemon
// directly over D-Bus, beside the keychain layer, to see what it holds.
#pragma once

#include <dlfcn.h>
#include <gio/gio.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "scenario_child.h"
#include "temp_dir.h"

namespace ossler_test::own_keyring {

inline GDBusConnection * bus() {
    static GDBusConnection * c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return c;
}

inline GVariant * call_service(const char * iface, const char * method, GVariant * args, const char * type) {
    return g_dbus_connection_call_sync(bus(), "org.freedesktop.secrets", "/org/freedesktop/secrets", iface, method, args,
                                       G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, nullptr);
}

// The object paths of every collection the service has.
inline std::set<std::string> collections() {
    std::set<std::string> out;
    GVariant * r = call_service("org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), "(v)");
    if (!r) return {"(the service did not answer)"};
    GVariant * v = nullptr;
    g_variant_get(r, "(v)", &v);
    GVariantIter it;
    g_variant_iter_init(&it, v);
    const gchar * path = nullptr;
    while (g_variant_iter_next(&it, "&o", &path)) out.insert(path);
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
}

// The collection the default alias names ("/" for none).
inline std::string default_alias() {
    GVariant * r = call_service("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (!r) return "(the service did not answer)";
    const gchar * path = nullptr;
    g_variant_get(r, "(&o)", &path);
    std::string out = path;
    g_variant_unref(r);
    return out;
}

// The process that owns the Secret Service's name on this bus; -1 for none.
inline pid_t service_pid() {
    GVariant * r = g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                               "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
                                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!r) return -1;
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    return static_cast<pid_t>(pid);
}

// Every item of any collection that carries the account, in the order the
// service finds them (the unlocked ones first); nothing when the service did
// not answer.
inline std::optional<std::vector<std::string>> items_in_order(const std::string & service, const std::string & account) {
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attrs, "{ss}", "service", service.c_str());
    g_variant_builder_add(&attrs, "{ss}", "account", account.c_str());
    GVariant * r = call_service("org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attrs), "(aoao)");
    if (!r) return std::nullopt;
    std::vector<std::string> out;
    GVariantIter * unlocked = nullptr;
    GVariantIter * locked = nullptr;
    g_variant_get(r, "(aoao)", &unlocked, &locked);
    const gchar * path = nullptr;
    while (g_variant_iter_next(unlocked, "&o", &path)) out.push_back(path);
    while (g_variant_iter_next(locked, "&o", &path)) out.push_back(path);
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    g_variant_unref(r);
    return out;
}

// Every item of any collection, locked or not, that carries the account.
inline std::set<std::string> items_anywhere(const std::string & service, const std::string & account) {
    const auto found = items_in_order(service, account);
    if (!found) return {"(the service did not answer)"};
    return {found->begin(), found->end()};
}

inline std::string joined(const std::set<std::string> & paths) {
    std::string out;
    for (const auto & p : paths) out += (out.empty() ? "" : " ") + p;
    return out.empty() ? "(none)" : out;
}

// How a keyring call ended, for the scenario's messages.
inline std::string outcome(const platform::Status & s) { return s ? "succeeded" : "failed: " + s.error(); }
inline std::string outcome(const platform::Result<std::optional<std::string>> & r) {
    return r ? (r->has_value() ? "\"" + **r + "\"" : "nothing") : "failed: " + r.error();
}

// Starts the keyring daemon on this bus and waits until it owns its name.
// `prompter` is the bus name that answers its questions (none: nobody);
// with a `login_password` the daemon makes and unlocks a "login" keyring,
// the default, otherwise it has no keyring at all.
inline bool start_daemon(const std::string & prompter, const std::string & login_password = {}) {
    std::vector<std::pair<std::string, std::string>> env;
    if (!prompter.empty()) env.emplace_back("GNOME_KEYRING_TEST_PROMPTER", prompter);
    if (!login_password.empty()) env.emplace_back("OSSLER_TEST_LOGIN_PASSWORD", login_password);
    const char * script = login_password.empty()
                              ? "exec gnome-keyring-daemon --daemonize --components=secrets"
                              : "printf %s \"$OSSLER_TEST_LOGIN_PASSWORD\" | gnome-keyring-daemon --unlock --components=secrets";
    auto started = platform::run_captured({"sh", {"-c", script}, {}, env}, std::chrono::seconds(20));
    if (!started || !started->exited || started->code != 0) return false;
    for (int i = 0; i < 400; ++i) {
        GVariant * r = g_dbus_connection_call_sync(
            bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        gboolean owned = FALSE;
        if (r) {
            g_variant_get(r, "(b)", &owned);
            g_variant_unref(r);
        }
        if (owned) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Locks a keyring (which asks nobody).
inline bool lock(const std::string & collection) {
    const gchar * paths[] = {collection.c_str()};
    GVariant * r = call_service("org.freedesktop.Secret.Service", "Lock",
                                g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), "(aoo)");
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

// The scenarios here print their checks the same way.
using ossler_test::Checks;

// The mock prompter of the keyring's prompt library (which gnome-keyring
// needs), loaded at run time: it answers the password questions it is told
// to expect, each after the delay set.
struct MockPrompter {
    const char * (*start)() = nullptr;
    void (*set_delay_msec)(guint) = nullptr;
    void (*expect_password_ok)(const gchar *, const gchar *, ...) = nullptr;
    gboolean (*is_expecting)() = nullptr;

    bool load() {
        void * lib = dlopen("libgcr-base-3.so.1", RTLD_NOW);
        if (!lib) return false;
        start = reinterpret_cast<const char * (*)()>(dlsym(lib, "gcr_mock_prompter_start"));
        set_delay_msec = reinterpret_cast<void (*)(guint)>(dlsym(lib, "gcr_mock_prompter_set_delay_msec"));
        expect_password_ok =
            reinterpret_cast<void (*)(const gchar *, const gchar *, ...)>(dlsym(lib, "gcr_mock_prompter_expect_password_ok"));
        is_expecting = reinterpret_cast<gboolean (*)()>(dlsym(lib, "gcr_mock_prompter_is_expecting"));
        return start && set_delay_msec && expect_password_ok && is_expecting;
    }
};

// Loads the mock prompter, starts it and starts the keyring daemon with it
// as the one that answers (see start_daemon for `login_password`). The
// prompter's bus name; null (with the reason printed) when either failed.
inline const char * start_with_mock_prompter(MockPrompter & prompter, const std::string & login_password = {}) {
    if (!prompter.load()) {
        std::puts("the keyring's prompt library (libgcr-base-3, which gnome-keyring needs) has no mock prompter");
        return nullptr;
    }
    const char * name = prompter.start();
    if (!name || !start_daemon(name, login_password)) {
        std::puts("gnome-keyring-daemon did not start with the mock prompter");
        return nullptr;
    }
    return name;
}

// Runs this program again in a session bus and keyring folder of its own,
// with `variable` set to `mode`. No display: a question nobody else answers
// closes at once.
inline platform::Result<platform::Finished> run_scenario(const char * variable, const char * mode) {
    TempDir dir;
    std::filesystem::create_directories(dir / "data");
    std::filesystem::create_directories(dir / "run");
    std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
    return platform::run_captured({"dbus-run-session",
                                   {"--", self_program()},
                                   {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"},
                                   {{variable, mode},
                                    {"XDG_DATA_HOME", (dir / "data").string()},
                                    {"XDG_RUNTIME_DIR", (dir / "run").string()}}},
                                  std::chrono::seconds(120));
}

}  // namespace ossler_test::own_keyring
