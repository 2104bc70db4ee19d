// The keychain against a keyring that is locked, with nobody to answer its
// unlock question (no display: the question closes at once). Locking the
// test run's keyring would disturb the other keychain tests, so the test
// runs this same program again under dbus-run-session in "locked keyring"
// mode: before the tests start, it starts a keyring daemon of its own on
// that bus, stores an item, locks the keyring and runs the scenario below;
// its exit code and output tell the test the outcome.
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/keychain.h"
#include "platform/process.h"
#include "own_keyring.h"

namespace {

using namespace std::chrono_literals;
namespace kc = platform::keychain;
namespace own_keyring = ossler_test::own_keyring;
using own_keyring::outcome;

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
    ossler_test::Checks expect;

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
    return expect.ok ? 0 : 1;
}

// Ends the keyring daemon and waits until its name is free.
bool end_daemon() {
    const pid_t pid = own_keyring::service_pid();
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0) return false;
    for (int i = 0; i < 400; ++i) {
        if (::kill(pid, 0) != 0 && own_keyring::service_pid() <= 0) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

// The keyring daemon of a session after the one in which an earlier run of
// the program stored "since-start" and another program stored "foreign"
// under the same service: its login keyring ("pw") locked since it started.
// False (with the reason printed) when that could not be set up.
bool restarted_locked(own_keyring::MockPrompter & prompter) {
    using namespace own_keyring;
    const char * name = start_with_mock_prompter(prompter, "pw");
    if (!name) return false;
    // Stored by an earlier run of the program (this program again, on this bus).
    auto earlier = platform::run_captured({ossler_test::self_program(), {}, {}, {{kMode, "store"}}}, 60s);
    if (!ossler_test::scenario_passed(earlier)) {
        std::printf("the earlier run did not store the secret: %s\n", earlier ? earlier->out.c_str() : earlier.error().c_str());
        return false;
    }
    // The next session: the daemon starts again, its login keyring locked.
    if (!end_daemon() || !start_daemon(name)) {
        std::puts("the keyring daemon did not start again");
        return false;
    }
    return true;
}

// A keyring that has been locked since the keyring daemon started (the
// login keyring of a session whose login did not unlock it): the daemon
// knows its items only by their hashed attributes until it is unlocked. A
// secret stored before is still found: a read without asking finds it
// locked, a read that may ask unlocks the keyring (the mock prompter
// answers) and gives it, and a store over it replaces it.
int restarted_scenario() {
    using namespace own_keyring;
    MockPrompter prompter;
    if (!restarted_locked(prompter)) return 2;
    const kc::Waits waits{20000ms, 20000ms};
    const kc::Item item{"ossler-test-keychain", "since-start"};
    Checks expect;
    auto seen = kc::peek(item, waits);
    expect(seen && seen->state == kc::Peeked::State::Locked,
           "a read without asking finds the secret locked: " +
               (seen ? std::string(seen->state == kc::Peeked::State::Absent ? "absent" : "not locked") : seen.error()));
    // Another program's item under the same names shows what it is once
    // its keyring is unlocked, and is not taken for the program's.
    prompter.expect_password_ok("pw", nullptr);
    auto foreign = kc::get({"ossler-test-keychain", "foreign"}, waits, kc::Ask::Again);
    expect(foreign && !foreign->has_value(), "a read of another program's item unlocks its keyring and finds nothing: " +
                                                 outcome(foreign));
    expect(!prompter.is_expecting(), "the unlock question was asked");
    auto got = kc::get(item, waits, kc::Ask::Again);
    expect(got && *got == std::optional<std::string>("s3cret"), "a read that may ask unlocks the keyring and gives it: " + outcome(got));
    auto replaced = kc::set(item, "test", "newer", waits);
    const auto copies = items_anywhere("ossler-test-keychain", item.account);
    expect(replaced && copies.size() == 1, "a store over it " + outcome(replaced) + " and leaves one copy: " + joined(copies));
    got = kc::get(item, waits);
    expect(got && *got == std::optional<std::string>("newer"), "which reads as the new secret: " + outcome(got));
    return expect.ok ? 0 : 1;
}

// The same locked keyring: a removal unlocks it (the mock prompter answers)
// and deletes the program's item, and leaves alone what another program
// stored under the same service and account, which the keyring shows for
// what it is only once unlocked.
int restarted_removal_scenario() {
    using namespace own_keyring;
    MockPrompter prompter;
    if (!restarted_locked(prompter)) return 2;
    const kc::Waits waits{20000ms, 20000ms};
    Checks expect;
    prompter.expect_password_ok("pw", nullptr);
    auto removed = kc::remove({"ossler-test-keychain", "foreign"}, waits);
    const auto foreign = items_anywhere("ossler-test-keychain", "foreign");
    expect(bool(removed), "a removal of the names another program used " + outcome(removed));
    expect(foreign.size() == 1, "and leaves that program's item: " + joined(foreign));
    expect(!prompter.is_expecting(), "the unlock question was asked");
    removed = kc::remove({"ossler-test-keychain", "since-start"}, waits);
    const auto ours = items_anywhere("ossler-test-keychain", "since-start");
    expect(removed && ours.empty(), "a removal of the program's item " + outcome(removed) + " and leaves " + joined(ours));
    return expect.ok ? 0 : 1;
}

// The earlier run of the restarted scenarios: stores the secrets and ends.
int store_scenario() {
    platform::Status stored = platform::fail("not tried");
    for (int i = 0; i < 100 && !(stored = kc::set({"ossler-test-keychain", "since-start"}, "test", "s3cret", {20000ms, 20000ms}));
         ++i)
        std::this_thread::sleep_for(100ms);
    std::printf("the store %s\n", outcome(stored).c_str());
    if (!stored) return 2;
    static const SecretSchema other = {
        "org.example.Other",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    GError * err = nullptr;
    if (!secret_password_store_sync(&other, SECRET_COLLECTION_DEFAULT, "other", "not ours", nullptr, &err, "service",
                                    "ossler-test-keychain", "account", "foreign", nullptr)) {
        std::printf("could not store another program's item: %s\n", err ? err->message : "?");
        return 2;
    }
    return 0;
}

const int child_exit = ossler_test::run_scenario_if_child(kMode, [](const std::string & mode) {
    if (mode == "store") return store_scenario();
    if (mode == "restarted-removal") return restarted_removal_scenario();
    return mode == "restarted" ? restarted_scenario() : locked_keyring_scenario();
});

TEST(KeychainLocked, ASecretInAKeyringLockedSinceTheDaemonStartedIsReadAndReplaced) {
    (void)child_exit;
    EXPECT_TRUE(ossler_test::scenario_passed(ossler_test::own_keyring::run_scenario(kMode, "restarted")));
}

TEST(KeychainLocked, ARemovalLeavesAnotherProgramsItemInAKeyringLockedSinceTheDaemonStarted) {
    (void)child_exit;
    EXPECT_TRUE(ossler_test::scenario_passed(ossler_test::own_keyring::run_scenario(kMode, "restarted-removal")));
}

TEST(KeychainLocked, AWriteToALockedKeyringNobodyUnlocksFailsAndChangesNothing) {
    (void)child_exit;
    // No display: the keyring's unlock question cannot be shown, so it closes unanswered.
    EXPECT_TRUE(ossler_test::scenario_passed(ossler_test::own_keyring::run_scenario(kMode, "1")));
}

}  // namespace
