// The keychain against a keyring that is locked, with nobody to answer its
// unlock question (no display: the question closes at once). Locking the
// test run's keyring would disturb the other keychain tests, so the test
// runs this same program again under dbus-run-session in "locked keyring"
// mode: before the tests start, it starts a keyring daemon of its own on
// that bus, stores an item, locks the keyring and runs the scenario below;
// its exit code and output tell the test the outcome.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/keychain.h"
#include "platform/process.h"
#include "own_keyring.h"

namespace {

using namespace std::chrono_literals;
namespace kc = platform::keychain;

constexpr const char * kMode = "OSSLER_KEYCHAIN_LOCKED_KEYRING";

// Locks the default keyring through the Secret Service (locking asks nobody).
bool lock_default_keyring() {
    GError * err = nullptr;
    GDBusConnection * c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!c) return false;
    auto call = [&](const char * method, GVariant * args, const char * type) {
        return g_dbus_connection_call_sync(c, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                           "org.freedesktop.Secret.Service", method, args, G_VARIANT_TYPE(type),
                                           G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    };
    GVariant * alias = call("ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (!alias) return false;
    const gchar * path = nullptr;
    g_variant_get(alias, "(&o)", &path);
    const gchar * paths[] = {path};
    GVariant * locked = call("Lock", g_variant_new("(@ao)", g_variant_new_objv(paths, 1)), "(aoo)");
    g_variant_unref(alias);
    if (!locked) return false;
    g_variant_unref(locked);
    return true;
}

int locked_keyring_scenario() {
    const kc::Item item{"ossler-test-keychain", "locked"};
    const kc::Item absent{"ossler-test-keychain", "never-stored"};
    const kc::Waits waits{10000ms, 20000ms};
    bool ok = true;
    auto expect = [&](bool cond, const std::string & what) {
        std::printf("%s %s\n", cond ? "ok  " : "FAIL", what.c_str());
        ok = ok && cond;
    };

    // A keyring daemon of this bus, unlocked with a password of its own.
    auto started = platform::run_captured(
        {"sh", {"-c", "echo -n pw | gnome-keyring-daemon --unlock --components=secrets"}, {}, {}}, 20s);
    if (!started) {
        std::printf("gnome-keyring-daemon did not start: %s\n", started.error().c_str());
        return 2;
    }
    platform::Status stored = platform::fail("not tried");
    for (int i = 0; i < 100 && !(stored = kc::set(item, "test", "s3cret", waits)); ++i) std::this_thread::sleep_for(100ms);
    if (!stored) {
        std::printf("the keyring does not store items: %s\n", stored.error().c_str());
        return 2;
    }
    if (!lock_default_keyring()) {
        std::puts("could not lock the keyring");
        return 2;
    }
    auto still_there = [&](const std::string & what) {
        auto seen = kc::peek(item, waits);
        expect(seen && seen->state == kc::Peeked::State::Locked, what);
    };

    struct Case {
        const char * name;
        platform::Status (*call)(const kc::Item &, kc::Waits);
        const kc::Item * on;
        bool succeeds;
    };
    const Case cases[] = {
        {"removing a locked item", [](const kc::Item & i, kc::Waits w) { return kc::remove(i, w); }, &item, false},
        {"storing over a locked item", [](const kc::Item & i, kc::Waits w) { return kc::set(i, "test", "other", w); }, &item,
         false},
        {"removing an item that is not there", [](const kc::Item & i, kc::Waits w) { return kc::remove(i, w); }, &absent,
         true},
    };
    for (const auto & c : cases) {
        auto done = c.call(*c.on, waits);
        expect(bool(done) == c.succeeds,
               std::string(c.name) + (c.succeeds ? " succeeds" : " fails") + ": " + (done ? "succeeded" : done.error()));
        still_there(std::string("after ") + c.name + ", the locked item is still there");
    }
    return ok ? 0 : 1;
}

const int child_exit = ossler_test::run_scenario_if_child(kMode, [](const std::string &) { return locked_keyring_scenario(); });

TEST(KeychainLocked, AWriteToALockedKeyringNobodyUnlocksFailsAndChangesNothing) {
    (void)child_exit;
    // No display: the keyring's unlock question cannot be shown, so it closes unanswered.
    EXPECT_TRUE(ossler_test::scenario_passed(ossler_test::own_keyring::run_scenario(kMode, "1")));
}

}  // namespace
