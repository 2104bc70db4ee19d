// The keychain where the desktop has no default keyring yet (a fresh
// account: no "login" keyring, no default alias), so a store must first
// have the keyring created, which asks the person. Test sessions always
// have a keyring, so each scenario below runs with a keyring daemon of its
// own and an empty keyring folder (own_keyring.h).
//
// Who answers the create question: nobody (no display, so the question
// closes at once), or the mock prompter of the keyring's prompt library,
// which answers with a password after a delay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "own_keyring.h"
#include "platform/keychain.h"

namespace {

using namespace std::chrono_literals;
namespace kc = platform::keychain;
using namespace ossler_test::own_keyring;

constexpr const char * kMode = "OSSLER_KEYCHAIN_NO_KEYRING";
constexpr const char * kService = "ossler-test-keychain";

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
    expect(items_anywhere(kService, "store").empty(), "and stored the secret nowhere: " + joined(items_anywhere(kService, "store")));
    auto read_back = kc::get({kService, "store"}, waits);
    expect(read_back && !read_back->has_value(), "a read then finds nothing: " + outcome(read_back));
    expect(collections() == before, "no keyring was made: " + joined(collections()));
    return expect.ok ? 0 : 1;
}

// The person answers the create question only after the caller stopped
// waiting: the keyring is then made (so the next try needs no question),
// but the secret the caller was told is not stored never appears.
int late_answer_scenario() {
    MockPrompter prompter;
    if (!start_with_mock_prompter(prompter)) return 2;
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
    expect(items_anywhere(kService, "late").empty(), "and the secret was stored nowhere: " + joined(items_anywhere(kService, "late")));

    // The next store needs no question and goes to that keyring.
    auto again = kc::set({kService, "late"}, "test", "s3cret", {20000ms, 20000ms});
    expect(bool(again), "the next store succeeds: " + outcome(again));
    const auto now = items_anywhere(kService, "late");
    expect(now.size() == 1 && now.begin()->rfind(keyring + "/", 0) == 0,
           "into the default keyring: " + joined(now) + " (default " + keyring + ")");
    return expect.ok ? 0 : 1;
}

const int child_exit = ossler_test::run_scenario_if_child(kMode, [](const std::string & mode) {
    return mode == "late" ? late_answer_scenario() : unanswered_scenario();
});

TEST(KeychainNoKeyring, AStoreNobodyLetsCreateTheKeyringFailsAndStoresNothingAnywhere) {
    (void)child_exit;
    EXPECT_TRUE(ossler_test::scenario_passed(run_scenario(kMode, "unanswered")));
}

TEST(KeychainNoKeyring, AStoreWhoseCallerLeftBeforeTheKeyringWasCreatedIsNeverMade) {
    (void)child_exit;
    EXPECT_TRUE(ossler_test::scenario_passed(run_scenario(kMode, "late")));
}

}  // namespace
