// The keychain where the desktop has no default keyring yet (a fresh
// account: no "login" keyring, no default alias), so a store must first
// have the keyring created, which asks the person. Test sessions always
// have a keyring, so the test runs this same program again under
// dbus-run-session in "no keyring" mode: before the tests start, it starts
// a keyring daemon of its own on that bus with an empty keyring folder and
// runs one of the scenarios below; its exit code and output tell the test
// the outcome.
//
// Who answers the create question: nobody (no display, so the question
// closes at once), or the mock prompter of the keyring's prompt library,
// which answers with a password after a delay.
#include <dlfcn.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/keychain.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace kc = platform::keychain;

constexpr const char * kMode = "OSSLER_KEYCHAIN_NO_KEYRING";
constexpr const char * kService = "ossler-test-keychain";

GDBusConnection * bus() {
    static GDBusConnection * c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    return c;
}

GVariant * call_service(const char * iface, const char * method, GVariant * args, const char * type) {
    return g_dbus_connection_call_sync(bus(), "org.freedesktop.secrets", "/org/freedesktop/secrets", iface, method, args,
                                       G_VARIANT_TYPE(type), G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, nullptr);
}

// The object paths of every collection the service has.
std::set<std::string> collections() {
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
std::string default_alias() {
    GVariant * r = call_service("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (!r) return "(the service did not answer)";
    const gchar * path = nullptr;
    g_variant_get(r, "(&o)", &path);
    std::string out = path;
    g_variant_unref(r);
    return out;
}

// Every item of any collection, locked or not, that carries the account.
std::set<std::string> items_anywhere(const std::string & account) {
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attrs, "{ss}", "service", kService);
    g_variant_builder_add(&attrs, "{ss}", "account", account.c_str());
    GVariant * r = call_service("org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attrs), "(aoao)");
    if (!r) return {"(the service did not answer)"};
    std::set<std::string> out;
    GVariantIter * unlocked = nullptr;
    GVariantIter * locked = nullptr;
    g_variant_get(r, "(aoao)", &unlocked, &locked);
    const gchar * path = nullptr;
    while (g_variant_iter_next(unlocked, "&o", &path)) out.insert(path);
    while (g_variant_iter_next(locked, "&o", &path)) out.insert(path);
    g_variant_iter_free(unlocked);
    g_variant_iter_free(locked);
    g_variant_unref(r);
    return out;
}

std::string joined(const std::set<std::string> & paths) {
    std::string out;
    for (const auto & p : paths) out += (out.empty() ? "" : " ") + p;
    return out.empty() ? "(none)" : out;
}

// Starts the keyring daemon on this bus (with `prompter` as the bus name
// that answers its questions, when given) and waits until it owns its name.
bool start_daemon(const std::string & prompter) {
    std::vector<std::pair<std::string, std::string>> env;
    if (!prompter.empty()) env.emplace_back("GNOME_KEYRING_TEST_PROMPTER", prompter);
    auto started = platform::run_captured({"gnome-keyring-daemon", {"--daemonize", "--components=secrets"}, {}, env}, 20s);
    if (!started || !started->exited || started->code != 0) return false;
    for (int i = 0; i < 400; ++i) {
        GVariant * r = g_dbus_connection_call_sync(bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                   "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                                   G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        gboolean owned = FALSE;
        if (r) {
            g_variant_get(r, "(b)", &owned);
            g_variant_unref(r);
        }
        if (owned) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

struct Checks {
    bool ok = true;
    void operator()(bool cond, const std::string & what) {
        std::printf("%s %s\n", cond ? "ok  " : "FAIL", what.c_str());
        ok = ok && cond;
    }
};

std::string outcome(const platform::Status & s) { return s ? "succeeded" : "failed: " + s.error(); }
std::string outcome(const platform::Result<std::optional<std::string>> & r) {
    return r ? (r->has_value() ? "a value" : "nothing") : "failed: " + r.error();
}

// Nobody answers the create question: reads and removals of nothing never
// put it, and a store fails and leaves nothing anywhere.
int unanswered_scenario() {
    if (!start_daemon("")) {
        std::puts("gnome-keyring-daemon did not start");
        return 2;
    }
    const std::set<std::string> before = collections();
    if (default_alias() != "/") {
        std::printf("the daemon has a default keyring already: %s\n", default_alias().c_str());
        return 2;
    }
    const kc::Waits waits{20000ms, 20000ms};
    Checks expect;

    auto got = kc::get({kService, "read"}, waits);
    expect(got && !got->has_value(), "a read with no keyring finds nothing: " + outcome(got));
    auto seen = kc::peek({kService, "read"}, waits);
    expect(seen && seen->state == kc::Peeked::State::Absent, "a peek with no keyring finds nothing");
    auto removed = kc::remove({kService, "remove"}, waits);
    expect(bool(removed), "a removal with no keyring succeeds: " + outcome(removed));
    expect(!kc::declined(), "neither asked the person anything");
    expect(collections() == before && default_alias() == "/",
           "neither made a keyring: " + joined(collections()) + ", default " + default_alias());

    auto stored = kc::set({kService, "store"}, "test", "s3cret", waits);
    expect(!stored, "a store nobody lets create the keyring fails: " + outcome(stored));
    expect(!stored && stored.error() == "The keyring request was cancelled.", "and says why: " + outcome(stored));
    expect(kc::declined(), "and the closed question is remembered");
    expect(items_anywhere("store").empty(), "and stored the secret nowhere: " + joined(items_anywhere("store")));
    auto read_back = kc::get({kService, "store"}, waits);
    expect(read_back && !read_back->has_value(), "a read then finds nothing: " + outcome(read_back));
    expect(collections() == before, "no keyring was made: " + joined(collections()));
    return expect.ok ? 0 : 1;
}

// The mock prompter of the keyring's prompt library, loaded at run time:
// it answers the next password question after a delay.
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

// The person answers the create question only after the caller stopped
// waiting: the keyring is then made (so the next try needs no question),
// but the secret the caller was told is not stored never appears.
int late_answer_scenario() {
    MockPrompter prompter;
    if (!prompter.load()) {
        std::puts("the keyring's prompt library (libgcr-base-3, which gnome-keyring needs) has no mock prompter");
        return 2;
    }
    const char * name = prompter.start();
    if (!name || !start_daemon(name)) {
        std::puts("gnome-keyring-daemon did not start with the mock prompter");
        return 2;
    }
    if (default_alias() != "/") {
        std::printf("the daemon has a default keyring already: %s\n", default_alias().c_str());
        return 2;
    }
    Checks expect;

    // The answer comes well after the caller's wait: the question is open
    // while the caller leaves, whatever the speed of the machine.
    prompter.set_delay_msec(3000);
    prompter.expect_password_ok("pw", nullptr);
    auto stored = kc::set({kService, "late"}, "test", "s3cret", {500ms, 60000ms});
    expect(!stored, "a store whose caller left while the create question was open fails: " + outcome(stored));

    // Runs after the held store on the one keychain thread.
    auto read_back = kc::get({kService, "late"}, {60000ms, 60000ms});
    expect(read_back && !read_back->has_value(), "a read then finds nothing: " + outcome(read_back));
    expect(!prompter.is_expecting(), "the create question was answered");
    const std::string keyring = default_alias();
    expect(keyring != "/", "the answer made the default keyring: " + keyring);
    expect(items_anywhere("late").empty(), "and the secret was stored nowhere: " + joined(items_anywhere("late")));

    // The next store needs no question and goes to that keyring.
    auto again = kc::set({kService, "late"}, "test", "s3cret", {20000ms, 20000ms});
    expect(bool(again), "the next store succeeds: " + outcome(again));
    const auto now = items_anywhere("late");
    expect(now.size() == 1 && now.begin()->rfind(keyring + "/", 0) == 0,
           "into the default keyring: " + joined(now) + " (default " + keyring + ")");
    return expect.ok ? 0 : 1;
}

const int child_exit = [] {
    const char * mode = std::getenv(kMode);
    if (!mode) return 0;
    const int code = std::string(mode) == "late" ? late_answer_scenario() : unanswered_scenario();
    std::fflush(stdout);
    std::_Exit(code);
}();

// Runs the scenario of `mode` in a session bus and keyring folder of its own.
platform::Result<platform::Finished> run_scenario(const char * mode) {
    (void)child_exit;
    static ossler_test::TempDir dir;
    const auto root = dir / mode;
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "run");
    std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // No display: a question nobody else answers closes at once.
    return platform::run_captured({"dbus-run-session",
                                   {"--", self},
                                   {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"},
                                   {{kMode, mode},
                                    {"XDG_DATA_HOME", (root / "data").string()},
                                    {"XDG_RUNTIME_DIR", (root / "run").string()}}},
                                  std::chrono::seconds(120));
}

TEST(KeychainNoKeyring, AStoreNobodyLetsCreateTheKeyringFailsAndStoresNothingAnywhere) {
    auto ran = run_scenario("unanswered");
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->exited && ran->code == 0) << ran->out << ran->err;
}

TEST(KeychainNoKeyring, AStoreWhoseCallerLeftBeforeTheKeyringWasCreatedIsNeverMade) {
    auto ran = run_scenario("late");
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_TRUE(ran->exited && ran->code == 0) << ran->out << ran->err;
}

}  // namespace
