// One live meeting for the whole program: the claim table, the refusals of
// a page's members, and session_hold from two pages.
#include <gtest/gtest.h>

#include <thread>

#include "../../commands/tests/harness.h"
#include "awake/awake.h"
#include "close_guard/close_guard.h"
#include "close_guard/live_claim.h"

namespace {

using close_guard::ClaimClock;
using close_guard::kClaimLapse;
using close_guard::LiveMeeting;
using std::chrono::seconds;

LiveMeeting meeting(std::string page, std::string title = "Standup", std::string where = "window") {
    return LiveMeeting{std::move(page), "s-" + title, std::move(title), "local", std::move(where)};
}

// Waits until the close flag and the keep-awake lock have both let go (at
// most 30 s, which only ends a hang).
void wait_until_the_hold_lets_go() {
    const auto deadline = ClaimClock::now() + seconds(30);
    while ((close_guard::ACTIVE.load() || awake::holding()) && ClaimClock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(LiveClaims, OnePageHoldsUntilItLetsGoOrLapses) {
    const auto t0 = ClaimClock::time_point{} + std::chrono::hours(1);
    // Each step: who claims (or releases: "-page"), when, and who holds afterwards.
    const struct {
        std::string act;
        seconds at;
        std::string holder;  // "" for nobody
        std::string title;   // the holder's title afterwards
    } steps[] = {
        {"window", seconds(0), "window", "window"},
        {"tab", seconds(1), "window", "window"},          // refused: the window holds
        {"window", seconds(5), "window", "window"},       // renewed
        {"-tab", seconds(6), "window", "window"},         // another page's release changes nothing
        {"tab", seconds(5) + kClaimLapse - seconds(1), "window", "window"},  // not lapsed yet
        {"tab", seconds(5) + kClaimLapse, "tab", "tab"},  // lapsed exactly now: the tab takes it
        {"window", seconds(5) + kClaimLapse + seconds(1), "tab", "tab"},
        {"-tab", seconds(5) + kClaimLapse + seconds(2), "", ""},
        {"window", seconds(5) + kClaimLapse + seconds(3), "window", "window"},
    };
    close_guard::LiveClaims c;
    for (const auto & s : steps) {
        const auto now = t0 + s.at;
        if (s.act.starts_with("-"))
            c.release(s.act.substr(1));
        else
            (void)c.claim(meeting(s.act, s.act), now);
        const auto h = c.holder(now);
        EXPECT_EQ(h ? h->page : "", s.holder) << s.act << " at " << s.at.count();
        EXPECT_EQ(h ? h->title : "", s.title) << s.act << " at " << s.at.count();
    }
    // Nobody renews: the claim lapses and is dropped once.
    const auto late = t0 + seconds(10) + 2 * kClaimLapse;
    EXPECT_TRUE(c.drop_lapsed(late));
    EXPECT_FALSE(c.drop_lapsed(late));
    EXPECT_FALSE(c.holder(late).has_value());
}

TEST(LiveClaims, ARefusedClaimAnswersTheHolder) {
    close_guard::LiveClaims c;
    const auto now = ClaimClock::now();
    EXPECT_EQ(c.claim(meeting("a", "Planning"), now).page, "a");
    const LiveMeeting h = c.claim(meeting("b", "Other", "browser"), now);
    EXPECT_EQ(h.page, "a");
    EXPECT_EQ(h.title, "Planning");
    EXPECT_EQ(h.where, "window");
}

TEST(LiveClaims, MembersOfAPage) {
    const std::string long_title = std::string(150, 'a') + std::string(100, 'b');
    const struct {
        std::string page, session, title, kind, where;
        std::string error;  // "" when taken
    } cases[] = {
        {"k3j9x", "s1", "  Standup ", "local", "window", ""},
        {"page_1-A", "", "", "attached", "browser", ""},
        {"", "s1", "t", "local", "window", "The page needs an identifier of 1 to 64 letters, digits, \"-\" or \"_\"."},
        {std::string(65, 'p'), "s1", "t", "local", "window", "The page needs an identifier of 1 to 64 letters, digits, \"-\" or \"_\"."},
        {"a b", "s1", "t", "local", "window", "The page needs an identifier of 1 to 64 letters, digits, \"-\" or \"_\"."},
        {"p", "s1", "t", "remote", "window", "The live meeting's kind must be local or attached."},
        {"p", "s1", "t", "local", "tab", "The live meeting runs in the window or in the browser."},
        {"p", "s1", "bad \xFF", "local", "window", "The live meeting's session and title must be UTF-8 text."},
        {"p", std::string(513, 's'), "t", "local", "window", "The live meeting's session id is too long."},
    };
    for (const auto & c : cases) {
        auto m = close_guard::meeting_of(c.page, c.session, c.title, c.kind, c.where);
        EXPECT_EQ(m ? "" : m.error(), c.error) << c.page;
    }
    EXPECT_EQ(close_guard::meeting_of("p", "s", "  Standup ", "local", "window")->title, "Standup");
    // A long title keeps its first 200 characters (multi-byte ones whole).
    EXPECT_EQ(close_guard::meeting_of("p", "s", long_title, "local", "window")->title, long_title.substr(0, 200));
    std::string many;
    for (int i = 0; i < 300; ++i) many += "\xC3\xBC";
    EXPECT_EQ(close_guard::meeting_of("p", "s", many, "local", "window")->title, many.substr(0, 400));
}

class PageHolds : public ::testing::Test {
protected:
    void SetUp() override {
        awake::platform::set_begin([] { return std::make_unique<NoLock>(); });
        reset();
    }
    void TearDown() override {
        reset();
        awake::platform::set_begin(nullptr);
    }
    // A lock that asks nothing of the system.
    struct NoLock : platform::InhibitLock {};
    static void reset() {
        close_guard::claims().clear();
        close_guard::tab_holds().clear();
        close_guard::session_hold(false);
    }
    static commands::Answer hold(const std::string & args) {
        return ossler_test::call(commands::main_dispatcher(), "session_hold", args);
    }
};

TEST_F(PageHolds, TwoPagesOneMeeting) {
    // The window's page starts a meeting: it holds the claim and the program.
    auto a = hold(R"({"active": true, "page": "win1", "session": "s-1", "title": "Standup", "kind": "local", "where": "window"})");
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, R"({"live":{"page":"win1","session":"s-1","title":"Standup","kind":"local","where":"window"}})");
    EXPECT_TRUE(close_guard::ACTIVE.load());
    EXPECT_TRUE(awake::holding());

    // A tab of the browser view asks for its own: refused, it is told of the window's.
    a = hold(R"({"active": true, "page": "tab2", "session": "s-2", "title": "Second", "kind": "local", "where": "browser"})");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.json, R"({"live":{"page":"win1","session":"s-1","title":"Standup","kind":"local","where":"window"}})");

    // The tab's plain hold and its release neither end the window's claim nor the hold.
    EXPECT_TRUE(hold(R"({"active": false})").ok);
    a = hold(R"({"active": false, "page": "tab2"})");
    EXPECT_EQ(a.json, R"({"live":{"page":"win1","session":"s-1","title":"Standup","kind":"local","where":"window"}})");
    EXPECT_TRUE(close_guard::ACTIVE.load());
    EXPECT_FALSE(close_guard::should_terminate(close_guard::QuitReason::Script));

    // The window ends its meeting: nothing is live, the tab may start one.
    a = hold(R"({"active": false, "page": "win1"})");
    EXPECT_EQ(a.json, R"({"live":null})");
    EXPECT_FALSE(close_guard::ACTIVE.load());
    a = hold(R"({"active": true, "page": "tab2", "session": "s-2", "title": "Second", "kind": "attached", "where": "browser"})");
    EXPECT_EQ(a.json, R"({"live":{"page":"tab2","session":"s-2","title":"Second","kind":"attached","where":"browser"}})");

    // Bad members are refused and change nothing.
    a = hold(R"({"active": true, "page": "tab 3", "kind": "local", "where": "window"})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, R"("The page needs an identifier of 1 to 64 letters, digits, \"-\" or \"_\".")");
    a = hold(R"({"active": false, "page": ""})");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(close_guard::claims().holder(ClaimClock::now())->page, "tab2");
}

TEST_F(PageHolds, ACrashedPagesClaimLapsesAndTheQuitGoesThrough) {
    // A page claimed the meeting (the program held) and went away without a word.
    (void)close_guard::claims().claim(meeting("gone"), ClaimClock::now() - kClaimLapse - seconds(1));
    close_guard::ACTIVE.store(true);
    // The flag still says held until somebody looks; the quit looks.
    EXPECT_TRUE(close_guard::should_terminate(close_guard::QuitReason::User));
    EXPECT_FALSE(close_guard::ACTIVE.load());
    EXPECT_FALSE(awake::holding());
    // Another page's claim is granted.
    auto a = hold(R"({"active": true, "page": "next", "session": "", "title": "", "kind": "local", "where": "browser"})");
    EXPECT_EQ(a.json, R"({"live":{"page":"next","session":"","title":"","kind":"local","where":"browser"}})");
}

TEST_F(PageHolds, AClaimLetsTheProgramGoWhenItLapsesWithNobodyAsking) {
    // A page claimed the meeting and went away without a word; from then on
    // nobody sends the program anything. The claim lapses two seconds from now.
    const auto lapses = ClaimClock::now() + seconds(2);
    (void)close_guard::claims().claim(meeting("gone"), lapses - kClaimLapse);
    close_guard::refresh_hold();
    const bool held = close_guard::ACTIVE.load(), awake_held = awake::holding();
    if (ClaimClock::now() < lapses) {
        EXPECT_TRUE(held);
        EXPECT_TRUE(awake_held);
    }
    // Once it lapsed, the flag (read by the window close and the update
    // restart) and the keep-awake lock let go by themselves.
    wait_until_the_hold_lets_go();
    EXPECT_FALSE(close_guard::ACTIVE.load());
    EXPECT_FALSE(awake::holding());
    EXPECT_FALSE(close_guard::claims().holder(ClaimClock::now()).has_value());
}

TEST_F(PageHolds, ATabsHoldLapsesUnlessRenewed) {
    using close_guard::tab_holds;
    const auto now = ClaimClock::now();
    // Each case: the tab, when it last held, and whether the program is held now.
    const struct {
        const char * tab;
        seconds ago;
        bool held;
    } cases[] = {
        {"tab1", seconds(1), true},                         // renewed a moment ago
        {"tab1", kClaimLapse - seconds(1), true},           // just in time
        {"gone", kClaimLapse + seconds(1), false},          // went away without a word
        {"", kClaimLapse + seconds(3600), true},            // names no tab: stands until let go
    };
    for (const auto & c : cases) {
        tab_holds().clear();
        tab_holds().set(c.tab, true, now - c.ago);
        close_guard::refresh_hold();
        EXPECT_EQ(tab_holds().any(ClaimClock::now()), c.held) << c.tab << " " << c.ago.count();
        // The quit looks: a lapsed hold lets it through, a live one holds it back.
        EXPECT_EQ(close_guard::should_terminate(close_guard::QuitReason::User), !c.held) << c.tab << " " << c.ago.count();
        EXPECT_EQ(close_guard::ACTIVE.load(), c.held) << c.tab;
        EXPECT_EQ(awake::holding(), c.held) << c.tab;
    }
    // A renewal moves the lapse; the first of several holds lapses first.
    tab_holds().clear();
    tab_holds().set("a", true, now - seconds(100));
    tab_holds().set("b", true, now - seconds(10));
    EXPECT_EQ(tab_holds().lapses_at(), now - seconds(100) + kClaimLapse);
    tab_holds().set("a", true, now);
    EXPECT_EQ(tab_holds().lapses_at(), now - seconds(10) + kClaimLapse);
    EXPECT_FALSE(tab_holds().drop_lapsed(now + kClaimLapse - seconds(11)));
    EXPECT_TRUE(tab_holds().drop_lapsed(now + kClaimLapse - seconds(5)));
    EXPECT_TRUE(tab_holds().any(now + kClaimLapse - seconds(5)));
    EXPECT_TRUE(tab_holds().drop_lapsed(now + kClaimLapse));
    EXPECT_FALSE(tab_holds().lapses_at().has_value());
}

TEST_F(PageHolds, ATabsHoldLetsTheProgramGoWhenItLapsesWithNobodyAsking) {
    // A tab held (a save of its own pending) and went away without a word.
    const auto lapses = ClaimClock::now() + seconds(2);
    close_guard::tab_holds().set("gone", true, lapses - kClaimLapse);
    close_guard::refresh_hold();
    const bool held = close_guard::ACTIVE.load();
    if (ClaimClock::now() < lapses) {
        EXPECT_TRUE(held);
    }
    wait_until_the_hold_lets_go();
    EXPECT_FALSE(close_guard::ACTIVE.load());
    EXPECT_FALSE(awake::holding());
}

}  // namespace
