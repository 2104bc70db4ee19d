// A store or removal the keyring service leaves unanswered: the bus gives
// up on the call, but the service may still make the write once it goes on
// (a daemon that was stopped, or busy for longer than the bus waits). What
// the caller is told must be what the keyring then holds: a store reported
// failed must not have replaced the secret, nor a removal reported failed
// have removed it. Runs with a keyring daemon of its own (own_keyring.h),
// which the scenario stops just before the write and lets go on once the
// bus gave up on it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "own_keyring.h"
#include "platform/keychain.h"

namespace {

using namespace std::chrono_literals;
namespace kc = platform::keychain;
using namespace ossler_test::own_keyring;

constexpr const char * kMode = "OSSLER_KEYCHAIN_UNANSWERED";
constexpr const char * kService = "ossler-test-keychain";

int unanswered_scenario() {
    if (!start_daemon("", "pw")) {
        std::puts("gnome-keyring-daemon did not start");
        return 2;
    }
    const kc::Waits waits{20000ms, 20000ms};
    platform::Status ready = platform::fail("not tried");
    for (int i = 0; i < 100 && !(ready = kc::set({kService, "probe"}, "test", "ok", waits)); ++i) std::this_thread::sleep_for(100ms);
    const pid_t daemon = service_pid();
    if (!ready || daemon <= 0) {
        std::printf("the keyring does not store items: %s\n", outcome(ready).c_str());
        return 2;
    }

    struct Case {
        const char * what;
        platform::Status (*write)(const kc::Item &, kc::Waits);
        std::optional<std::string> made;  // what reads give once it was made
    };
    const Case cases[] = {
        {"a store over a secret", [](const kc::Item & i, kc::Waits w) { return kc::set(i, "test", "newer", w); }, "newer"},
        {"a removal", [](const kc::Item & i, kc::Waits w) { return kc::remove(i, w); }, std::nullopt},
    };
    Checks expect;
    int round = 0;
    for (const auto & c : cases) {
        const kc::Item item{kService, "unanswered-" + std::to_string(round++)};
        if (!kc::set(item, "test", "before", waits)) return 2;
        bool unanswered = false;
        kc::testing::set_before_write([daemon] { ::kill(daemon, SIGSTOP); });
        kc::testing::set_after_unanswered_write([daemon, &unanswered] {
            unanswered = true;
            ::kill(daemon, SIGCONT);
        });
        const auto written = c.write(item, waits);
        kc::testing::set_before_write(nullptr);
        kc::testing::set_after_unanswered_write(nullptr);
        ::kill(daemon, SIGCONT);
        if (!unanswered) {
            std::printf("%s was answered: %s\n", c.what, outcome(written).c_str());
            return 2;
        }
        const auto now = kc::get(item, waits);
        const std::optional<std::string> expected = written ? c.made : std::optional<std::string>("before");
        expect(now && *now == expected, std::string(c.what) + " that " + outcome(written) + " leaves " + outcome(now));
    }
    return expect.ok ? 0 : 1;
}

const int child_exit = ossler_test::run_scenario_if_child(kMode, [](const std::string &) { return unanswered_scenario(); });

TEST(KeychainUnanswered, AWriteTheServiceMadeAfterTheBusGaveUpIsReportedAsMade) {
    (void)child_exit;
    EXPECT_TRUE(ossler_test::scenario_passed(run_scenario(kMode, "1")));
}

}  // namespace
