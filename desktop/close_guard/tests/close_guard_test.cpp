// The quit answer, the session hold with its keep-awake lock, and the two
// session commands.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../../commands/tests/harness.h"
#include "../../tray/tests/fakes.h"
#include "awake/awake.h"
#include "close_guard/close_guard.h"

namespace {

using close_guard::QuitReason;

// Counts the locks taken and released instead of asking the system.
struct Locks {
    int taken = 0, released = 0;
    bool refuse = false;
};

class CountedLock : public platform::InhibitLock {
public:
    explicit CountedLock(Locks & l) : l_(l) {}
    ~CountedLock() override { ++l_.released; }

private:
    Locks & l_;
};

class CloseGuard : public ::testing::Test {
protected:
    void SetUp() override {
        close_guard::tab_holds().clear();
        close_guard::session_hold(false);
        awake::platform::set_begin([this]() -> std::unique_ptr<platform::InhibitLock> {
            ++locks_.taken;
            if (locks_.refuse) return nullptr;
            return std::make_unique<CountedLock>(locks_);
        });
    }
    void TearDown() override {
        close_guard::tab_holds().clear();
        close_guard::session_hold(false);
        awake::platform::set_begin(nullptr);
    }
    Locks locks_;
};

std::shared_ptr<ossler_test::FakeApp> the_app() {
    // The guard keeps the first handle it is given, for the whole run.
    static auto app = std::make_shared<ossler_test::FakeApp>();
    close_guard::install(app);
    return app;
}

TEST_F(CloseGuard, QuitAnswerByHoldAndReason) {
    auto app = the_app();
    const struct {
        bool holding;
        QuitReason reason;
        bool terminate;
    } cases[] = {
        {false, QuitReason::User, true},        {false, QuitReason::Script, true},
        {false, QuitReason::SessionEnd, true},  {true, QuitReason::User, false},
        {true, QuitReason::Script, false},      {true, QuitReason::SessionEnd, true},
    };
    for (const auto & c : cases) {
        close_guard::ACTIVE.store(c.holding);
        app->taken_events();
        app->window->taken();
        const auto asks = close_guard::ASKS.load();
        EXPECT_EQ(close_guard::should_terminate(c.reason), c.terminate) << c.holding << int(c.reason);
        const auto events = app->taken_events();
        if (c.terminate) {
            EXPECT_TRUE(events.empty());
            EXPECT_EQ(close_guard::ASKS.load(), asks);
        } else {
            // Held: the window comes forward and the page is asked.
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].first, "ossler-close-requested");
            EXPECT_TRUE(events[0].second.is_null());
            EXPECT_EQ(close_guard::ASKS.load(), asks + 1);
            EXPECT_EQ(app->window->taken(), (std::vector<std::string>{"unminimize", "show", "focus"}));
        }
    }
    close_guard::ACTIVE.store(false);
}

TEST_F(CloseGuard, HoldKeepsOneLockAndQuitReleasesIt) {
    close_guard::session_hold(true);
    close_guard::session_hold(true);
    EXPECT_EQ(locks_.taken, 1);
    EXPECT_TRUE(awake::holding());
    EXPECT_TRUE(close_guard::ACTIVE.load());
    close_guard::session_hold(false);
    close_guard::session_hold(false);
    EXPECT_EQ(locks_.released, 1);
    EXPECT_FALSE(awake::holding());

    close_guard::session_hold(true);
    auto app = std::make_shared<ossler_test::FakeApp>();
    close_guard::session_quit(app);
    EXPECT_FALSE(close_guard::ACTIVE.load());
    EXPECT_EQ(locks_.released, 2);
    EXPECT_EQ(app->exits, std::vector<int>{0});
    // The quit that follows is not held.
    EXPECT_TRUE(close_guard::should_terminate(QuitReason::User));
}

TEST_F(CloseGuard, ARefusedLockIsAskedForAgain) {
    locks_.refuse = true;
    close_guard::session_hold(true);
    EXPECT_TRUE(close_guard::ACTIVE.load());  // the session holds without the lock
    EXPECT_FALSE(awake::holding());
    locks_.refuse = false;
    close_guard::session_hold(true);
    EXPECT_EQ(locks_.taken, 2);
    EXPECT_TRUE(awake::holding());
}

// A page claims the live meeting while another call lets the plain hold go:
// whichever ends last, the claim holds the program and keeps the lock. Each
// round starts both calls at once on two threads; the rounds run for up to
// a second, and stop at the first round that ends without the hold.
TEST_F(CloseGuard, AClaimAndALetGoAtOnceLeaveTheClaimHolding) {
    const auto m = *close_guard::meeting_of("race-page", "s", "Standup", "local", "window");
    std::atomic<int> round{0}, done{0};
    std::atomic<bool> stop{false};
    const auto worker = [&](bool claims) {
        for (int seen = 0;;) {
            while (round.load() == seen) {
                if (stop.load()) return;
                std::this_thread::yield();
            }
            seen = round.load();
            if (claims)
                close_guard::page_hold("race-page", m);
            else
                close_guard::session_hold(false);
            ++done;
        }
    };
    std::thread a(worker, true), b(worker, false);
    int rounds = 0;
    bool active = true, holding = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (active && holding && std::chrono::steady_clock::now() < until) {
        close_guard::page_hold("race-page", std::nullopt);
        done = 0;
        ++round;
        while (done.load() < 2) std::this_thread::yield();
        ++rounds;
        active = close_guard::ACTIVE.load();
        holding = awake::holding();
    }
    stop = true;
    a.join();
    b.join();
    close_guard::page_hold("race-page", std::nullopt);
    EXPECT_TRUE(active) << "round " << rounds;
    EXPECT_TRUE(holding) << "round " << rounds;
    EXPECT_FALSE(close_guard::ACTIVE.load());
    EXPECT_FALSE(awake::holding());
}

TEST_F(CloseGuard, SessionCommands) {
    auto & d = commands::main_dispatcher();
    auto a = ossler_test::call(d, "session_hold", R"({"active": "yes"})");
    EXPECT_EQ(a.json, R"("invalid args `active` for command `session_hold`: invalid type: string \"yes\", expected a boolean")");
    EXPECT_FALSE(close_guard::ACTIVE.load());
    EXPECT_EQ(locks_.taken, 0);

    a = ossler_test::call(d, "session_hold", R"({"active": true})");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, "null");
    EXPECT_TRUE(close_guard::ACTIVE.load());

    auto app = std::make_shared<ossler_test::FakeApp>();
    auto promise = std::make_shared<std::promise<commands::Answer>>();
    d.invoke("session_quit", commands::Payload(), app, [promise](commands::Answer x) { promise->set_value(x); });
    EXPECT_EQ(promise->get_future().get().json, "null");
    EXPECT_FALSE(close_guard::ACTIVE.load());
    EXPECT_EQ(app->exits, std::vector<int>{0});
}

// The window's page and each tab of the browser view hold for themselves: a
// tab that opens (its first word is "not holding") or lets its own hold go
// never ends the hold of another page, and the program is held while any
// page holds. Each step: whose hold (the window's command carries no holder,
// a tab's request carries its own), then whether the program is held.
TEST_F(CloseGuard, EachPageHoldsForItself) {
    auto & d = commands::main_dispatcher();
    const struct {
        const char * args;
        bool held;
    } steps[] = {
        {R"({"active": true})", true},                     // the window: a save still pending
        {R"({"active": false, "holder": "tabA"})", true},  // a tab opens
        {R"({"active": false, "holder": ""})", true},      // a tab that names no holder
        {R"({"active": true, "holder": "tabA"})", true},   // the tab starts a refinement
        {R"({"active": false})", true},                    // the window's save is stored
        {R"({"active": false, "holder": "tabB"})", true},  // another tab opens
        {R"({"active": true, "holder": "tabB"})", true},
        {R"({"active": false, "holder": "tabA"})", true},  // the first tab is done
        {R"({"active": false, "holder": "tabB"})", false}, // nobody holds
    };
    int i = 0;
    for (const auto & s : steps) {
        const auto a = ossler_test::call(d, "session_hold", s.args);
        EXPECT_TRUE(a.ok) << s.args << " " << a.json;
        EXPECT_EQ(close_guard::ACTIVE.load(), s.held) << "step " << i << " " << s.args;
        EXPECT_EQ(awake::holding(), s.held) << "step " << i << " " << s.args;
        ++i;
    }
    EXPECT_TRUE(close_guard::should_terminate(QuitReason::User));

    // A holder that is no page identifier is refused and changes nothing.
    EXPECT_TRUE(ossler_test::call(d, "session_hold", R"({"active": true})").ok);
    for (const char * bad : {R"({"active": false, "holder": "tab 1"})", R"({"active": false, "holder": "../x"})"}) {
        const auto a = ossler_test::call(d, "session_hold", bad);
        EXPECT_FALSE(a.ok) << bad;
        EXPECT_EQ(a.json, R"("The page needs an identifier of 1 to 64 letters, digits, \"-\" or \"_\".")") << bad;
        EXPECT_TRUE(close_guard::ACTIVE.load()) << bad;
    }
    EXPECT_TRUE(ossler_test::call(d, "session_hold", R"({"active": false})").ok);
    EXPECT_FALSE(close_guard::ACTIVE.load());
}

}  // namespace
