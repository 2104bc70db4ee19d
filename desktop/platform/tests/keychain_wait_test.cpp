// The keychain's time limits against a Secret Service that takes every call
// and never answers (the way one waits while a prompt is open). The service
// needs a session bus of its own, so the test runs this same program again
// under dbus-run-session in "silent service" mode: before the tests start, it
// takes the Secret Service's name on that bus, swallows every call to it, and
// runs the scenario below; its exit code and output tell the test the outcome.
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
#include "scenario_child.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace kc = platform::keychain;

constexpr const char * kMode = "OSSLER_KEYCHAIN_SILENT_SERVICE";

// Owns org.freedesktop.secrets on the session bus and drops every call.
bool own_silent_service() {
    GError * err = nullptr;
    gchar * address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!address) return false;
    GDBusConnection * c = g_dbus_connection_new_for_address_sync(
        address, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    if (!c) return false;
    g_dbus_connection_add_filter(
        c,
        [](GDBusConnection *, GDBusMessage * m, gboolean incoming, gpointer) -> GDBusMessage * {
            if (incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
                g_object_unref(m);
                return nullptr;
            }
            return m;
        },
        nullptr, nullptr);
    GVariant * r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                               "RequestName", g_variant_new("(su)", "org.freedesktop.secrets", 4u),
                                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (!r) return false;
    guint32 answer = 0;
    g_variant_get(r, "(u)", &answer);
    g_variant_unref(r);
    return answer == 1;  // the primary owner; the connection lives until exit
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The scenario inside the private bus. Prints one line per step; exits 0
// when every step held.
int silent_service_scenario() {
    if (!own_silent_service()) {
        std::puts("could not own the Secret Service's name");
        return 2;
    }
    const kc::Item item{"ossler-test-keychain", "silent"};
    const kc::Waits short_waits{500ms, 2000ms};
    ossler_test::Checks expect;

    // A caller waits at most its answer time, and learns why.
    auto t = Clock::now();
    auto got = kc::get(item, short_waits);
    expect(!got && got.error().find("did not answer within 1 seconds") != std::string::npos,
           "a read fails after its wait: " + (got ? std::string("(a value)") : got.error()));
    expect(seconds_since(t) < 1.5, "the read ended in " + std::to_string(seconds_since(t)) + " s");

    // The next call waits behind the one still open, and no longer than its own wait.
    t = Clock::now();
    auto stored = kc::set(item, "test", "s3cret", short_waits);
    expect(!stored && seconds_since(t) < 1.5, "a store behind it fails after its own wait");

    // A call that waits longer than the prompt time sees the call cancelled.
    t = Clock::now();
    auto late = kc::get(item, {6000ms, 1000ms});
    expect(!late && late.error().find("stayed open too long") != std::string::npos,
           "a call past the prompt time is cancelled: " + (late ? std::string("(a value)") : late.error()));
    expect(seconds_since(t) < 5.0, "the cancelled call ended in " + std::to_string(seconds_since(t)) + " s");
    return expect.ok ? 0 : 1;
}

// Runs the scenario before the tests when this process is the child.
const int child_exit = ossler_test::run_scenario_if_child(kMode, [](const std::string &) { return silent_service_scenario(); });

TEST(KeychainWaits, ASilentSecretServiceNeverHoldsACallerLongerThanItsWait) {
    (void)child_exit;
    auto ran = platform::run_captured(
        {"dbus-run-session", {"--", ossler_test::self_program()}, {"DBUS_SESSION_BUS_ADDRESS"}, {{kMode, "1"}}},
        std::chrono::seconds(60));
    EXPECT_TRUE(ossler_test::scenario_passed(ran));
}

}  // namespace
