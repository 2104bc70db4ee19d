// A Secret Service with an unlocked keyring for keychain tests: starts
// gnome-keyring-daemon on the session bus of the test run (scripts/test runs
// the suites inside dbus-run-session). Tests skip only when there is no
// session bus at all.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/keychain.h"
#include "platform/process.h"

namespace ossler_test {

// Empty when a Secret Service answers; otherwise why not.
inline std::string start_secret_service() {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return "no session bus";
    const platform::keychain::Item probe{"ossler-test-probe", "probe"};
    // Asking libsecret first would let the bus start a locked daemon, so
    // look for an owner of the name without activating anything.
    auto owner = platform::run_captured({"dbus-send",
                                         {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                                         {},
                                         {}},
                                        std::chrono::seconds(10));
    if (!owner || owner->out.find("boolean true") == std::string::npos) {
        // The keyring lives in the build tree and always has the password "pw".
        const std::string dir = std::string(OSSLER_BINARY_DIR) + "/test-keyring";
        std::filesystem::create_directories(dir);
        auto started = platform::run_captured(
            {"sh", {"-c", "echo -n pw | gnome-keyring-daemon --unlock --components=secrets"}, {}, {{"XDG_DATA_HOME", dir}}},
            std::chrono::seconds(20));
        if (!started) return "gnome-keyring-daemon did not start: " + started.error();
    }
    std::string last;
    for (int i = 0; i < 100; ++i) {
        auto s = platform::keychain::set(probe, "probe", "ok");
        if (s) return {};
        last = s.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the Secret Service does not store items: " + last;
}

}  // namespace ossler_test

// Skips the test without a session bus, fails it when the service cannot be
// had on one.
#define OSSLER_REQUIRE_SECRET_SERVICE()                                             \
    do {                                                                            \
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))                               \
            GTEST_SKIP() << "no D-Bus session bus: keychain tests need one "        \
                            "(scripts/test provides it through dbus-run-session)";  \
        const std::string why = ossler_test::start_secret_service();                \
        ASSERT_TRUE(why.empty()) << why;                                            \
    } while (0)
