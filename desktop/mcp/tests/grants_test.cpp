/*
 * Checks how the link gets, keeps, renews and gives up its access grants, against a fake meeting
 * service. The fixture pairs the device first; a test then asks for a grant and judges the outcome
 * by the returned text and by the number of token fetches, mints and revocations the fake counted.
 * Races are made repeatable by scripted answers with a delay, or by a keychain read that stays
 * open until the test lets it go. The replaced clock and the keychain hook outlive a single call,
 * so a test that sets one has to take it back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "link_fixture.h"
#include "mcp/calls.h"
#include "mcp/grants.h"
#include "platform/keychain.h"

namespace {

using namespace std::chrono_literals;

class Grants : public ossler_test::Link {
protected:
    // The base set-up comes first and the pairing last, so that the pairing is made by a link
    // already launched at the fake. Tests therefore start with pairing-1 in force and an empty
    // grant slot.
    void SetUp() override {
        Link::SetUp();
        launch_at_fake();
        pair("pairing-1");
    }
    // Two layers to unwrap: an error is a refusal or a failure, while a success holding an empty
    // optional means the device is not paired.
    platform::Result<std::optional<mcp::HeldGrant>> held() { return mcp::grant_held(paired(), mcp::Clock::now() + 10s); }
    // Mints directly instead of going through the slot, so repeated calls each reach the scripted
    // answer. An unexpected success comes back as text too, which makes the comparison fail with
    // the token shown.
    std::string mint_error() {
        auto g = mcp::mint(paired(), mcp::Clock::now() + 10s);
        return g ? "minted " + g->token : g.error();
    }
};

TEST(GrantHelpers, IsoUtcAndDigest) {
    EXPECT_EQ(mcp::iso_utc(0), "1970-01-01T00:00:00Z");
    // 11016 days after the epoch: 10957 for 1970 to 1999, then 59 for January and 28 days of
    // February. The year 2000 divides by 400, so it has this leap day.
    EXPECT_EQ(mcp::iso_utc(951782400), "2000-02-29T00:00:00Z");
    // The last second of a year; one more would carry through every field of the date.
    EXPECT_EQ(mcp::iso_utc(1767225599), "2025-12-31T23:59:59Z");
    EXPECT_EQ(mcp::digest("abc"), "fde4b1f7e550258053b5f9be1910f024");
    EXPECT_EQ(mcp::digest("abc"), mcp::digest("abc"));
    EXPECT_NE(mcp::digest("abd"), mcp::digest("abc"));
    EXPECT_EQ(mcp::digest("").size(), 32u);
}

TEST_F(Grants, AMintAsksTheServiceWithAnAccountToken) {
    auto g = held();
    ASSERT_TRUE(g && *g) << (g ? "not paired" : g.error());
    const auto token = fake_.seen("GET", "/api/auth/token");
    ASSERT_EQ(token.size(), 1u);
    // The pairing token buys a short-lived account token first; the mint is the second request.
    EXPECT_EQ(token[0]["authorization"], "Bearer pairing-1");
    const auto minted = fake_.seen("POST", "/api/grants");
    ASSERT_EQ(minted.size(), 1u);
    EXPECT_EQ(minted[0]["contentType"], "application/json");
    const auto body = nlohmann::json::parse(minted[0]["body"].get<std::string>());
    // Looks at the raw text, because parsing into nlohmann::json sorts the members and would hide
    // the order in which they were sent.
    EXPECT_EQ(minted[0]["body"].get<std::string>().find(R"({"expiresAt":")"), 0u);  // members in key order
    EXPECT_TRUE(std::regex_match(body["expiresAt"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(body["label"], "Ossler local access: " + mcp::device_name());
    EXPECT_EQ(body["scopes"], nlohmann::json::array({"read", "write"}));
    EXPECT_EQ((*g)->token, fake_.grants()[0]["token"]);
    // Held: the next call asks nothing.
    auto again = held();
    EXPECT_EQ((*again)->token, (*g)->token);
    EXPECT_EQ(count("POST", "/api/grants"), 1u);
}

TEST_F(Grants, TwoThreadsAskingAtOnceMintOneGrant) {
    // The first mint is slow, so the second thread waits on the minting lock.
    fake_.script({{"method", "POST"}, {"path", "/api/grants"}, {"status", 201}, {"delayMs", 300},
                  {"json", {{"token", "slow-grant"}, {"grant", {{"id", "g-slow"}}}}}});
    // Either thread may win. The one that waited has to look in the slot again once it has the
    // lock, or the fake would count a second mint.
    std::string a, b;
    std::thread t1([&] { a = (*held())->token; });
    std::thread t2([&] { b = (*held())->token; });
    t1.join();
    t2.join();
    EXPECT_EQ(a, "slow-grant");
    EXPECT_EQ(b, "slow-grant");
    EXPECT_EQ(count("POST", "/api/grants"), 1u);
}

TEST_F(Grants, RefusalsOfTheMintAreSaidPlainly) {
    const std::string at = "The meeting service at " + fake_.base();
    struct Case {
        int status;
        nlohmann::ordered_json json;
        const char * text;
        std::string want;
    };
    // A text detail is trimmed and gets a full stop unless it already ends in a mark such as "!".
    // Without a usable detail (an HTML page, the number 5) the status stands in brackets instead.
    // A success status whose token is missing or not a text is still a failure.
    const std::vector<Case> cases{
        {403, {{"detail", "  Grants are off for this account  "}}, nullptr, at + " refused the Ossler's grant: Grants are off for this account."},
        {403, {{"detail", "Ask the owner!"}}, nullptr, at + " refused the Ossler's grant: Ask the owner!"},
        {500, nullptr, "<html>oops</html>", at + " refused the Ossler's grant (500)."},
        {422, {{"detail", 5}}, nullptr, at + " refused the Ossler's grant (422)."},
        {201, {{"grant", {{"id", "g"}}}}, nullptr, "The meeting service returned no grant token."},
        {201, {{"token", 7}}, nullptr, "The meeting service returned no grant token."},
    };
    for (const auto & c : cases) {
        nlohmann::ordered_json s{{"method", "POST"}, {"path", "/api/grants"}, {"status", c.status}};
        if (c.text) s["text"] = c.text;
        else s["json"] = c.json;
        fake_.script(s);
        EXPECT_EQ(mint_error(), c.want) << c.status;
    }
    // Without "grant" the grant has no id (and is never revoked at the service).
    fake_.script({{"method", "POST"}, {"path", "/api/grants"}, {"status", 200}, {"json", {{"token", "bare"}}}});
    auto g = mcp::mint(paired(), mcp::Clock::now() + 10s);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->id, "");
    // With an empty id the path of the DELETE would end right after the slash, which is the path
    // counted below.
    mcp::revoke(paired(), g->id, fake_.base());
    EXPECT_EQ(count("DELETE", "/api/grants/"), 0u);
}

TEST_F(Grants, WithoutAnAccountTokenNoGrantIsMinted) {
    // The fake now knows another pairing token, so pairing-1 gets no account token and the mint
    // stops before its own request.
    fake_.state({{"pairingTokens", {"someone-else"}}});
    EXPECT_EQ(held().error(), "The account service did not answer, so the Ossler could not renew MCP access.");
    EXPECT_EQ(count("POST", "/api/grants"), 0u);
    // Not paired: grant_held answers nothing, a mint says so.
    pair("");
    auto none = held();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_EQ(mcp::mint({fake_.base(), "", ""}, mcp::Clock::now() + 10s).error(),
              "This Ossler is not paired with an account. Pair it under Settings > Account, or on the Ossler home page.");
}

TEST_F(Grants, TheAccountTokenIsReusedForTenMinutes) {
    auto clock = std::chrono::steady_clock::now();
    mcp::set_clock_for_tests([&] { return clock; });
    ASSERT_TRUE(mcp::fresh_jwt(paired(), mcp::Clock::now() + 5s));
    // 599 s after the fetch the token is still reused; the further second below makes it exactly
    // 600 s, which already counts as too old.
    clock += 599s;
    ASSERT_TRUE(mcp::fresh_jwt(paired(), mcp::Clock::now() + 5s));
    EXPECT_EQ(count("GET", "/api/auth/token"), 1u);
    clock += 1s;
    ASSERT_TRUE(mcp::fresh_jwt(paired(), mcp::Clock::now() + 5s));
    EXPECT_EQ(count("GET", "/api/auth/token"), 2u);
    // A token fetched for a pairing that is not in force is used, not kept.
    const mcp::BridgeConfig other{fake_.base(), "pairing-2", ""};
    // Two calls make two fetches, 2 + 2 = 4 in total, since neither result was kept.
    ASSERT_TRUE(mcp::fresh_jwt(other, mcp::Clock::now() + 5s));
    ASSERT_TRUE(mcp::fresh_jwt(other, mcp::Clock::now() + 5s));
    EXPECT_EQ(count("GET", "/api/auth/token"), 4u);
    // The function refers to a local variable, so it must not stay installed after this test.
    mcp::set_clock_for_tests(nullptr);
}

TEST_F(Grants, APairingChangeDuringAMintDiscardsAndRevokesTheNewGrant) {
    // The mint takes a while; meanwhile the user pairs again.
    fake_.script({{"method", "POST"}, {"path", "/api/grants"}, {"status", 201}, {"delayMs", 400},
                  {"json", {{"token", "late"}, {"grant", {{"id", "g-late"}}}}}});
    // A copy from before the change: the thread goes on with pairing-1 while pairing-2 comes into
    // force.
    const auto config = paired();
    std::string result;
    std::thread t([&] {
        auto g = mcp::grant_held(config, mcp::Clock::now() + 10s);
        result = g ? "granted" : g.error();
    });
    while (count("POST", "/api/grants") == 0) std::this_thread::sleep_for(5ms);
    // The fake has the request by now but holds its answer back for 400 ms, so the change falls
    // inside the mint.
    ASSERT_TRUE(mcp::agent_bridge_set({fake_.base(), "pairing-2", ""}, false));
    t.join();
    EXPECT_EQ(result, mcp::kPairingChanged);
    // The revocation may arrive after grant_held has returned, hence the wait of up to 300 times
    // 10 ms, or 3 s.
    for (int i = 0; i < 300 && count("DELETE", "/api/grants/g-late") == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count("DELETE", "/api/grants/g-late"), 1u);
    // Changed between reading the door generation and the gate: refused too.
    EXPECT_EQ(mcp::may_mint(config, 0, mcp::Clock::now() + 1s).error(), mcp::kPairingChanged);
}

TEST_F(Grants, RenewingBeforeARoomJoin) {
    auto clock = std::chrono::steady_clock::now();
    mcp::set_clock_for_tests([&] { return clock; });
    // An empty slot is not filled.
    ASSERT_TRUE(mcp::renew_grant_if_short(paired(), false));
    EXPECT_EQ(count("POST", "/api/grants"), 0u);
    ASSERT_TRUE(held());
    // Minted with 11 h 55 min to live: 4 h left is enough, 3 h 59 min is not.
    clock += 43200s - 300s - 14400s;
    // The clock moved 43200 - 300 - 14400 = 28500 s, which leaves exactly 14400 s: the limit
    // itself does not renew.
    ASSERT_TRUE(mcp::renew_grant_if_short(paired(), false));
    EXPECT_EQ(count("POST", "/api/grants"), 1u);
    clock += 60s;
    ASSERT_TRUE(mcp::renew_grant_if_short(paired(), true));  // skipped
    EXPECT_EQ(count("POST", "/api/grants"), 1u);
    ASSERT_TRUE(mcp::renew_grant_if_short(paired(), false));
    EXPECT_EQ(count("POST", "/api/grants"), 2u);
    EXPECT_EQ((*held())->token, fake_.grants()[1]["token"]);
    mcp::set_clock_for_tests(nullptr);
}

TEST_F(Grants, AnUntrustedOrRevokedServiceGetsNothing) {
    const auto elsewhere = paired().for_service("https://elsewhere.example");
    EXPECT_EQ(mcp::grant_held(elsewhere, mcp::Clock::now() + 5s).error(),
              "The Ossler does not send your account to the meeting service at https://elsewhere.example. Approve that service in "
              "the Ossler first.");
    {
        // The block ends before held() is called, so this handle on the door is gone by then.
        auto d = mcp::door();
        ASSERT_TRUE(mcp::record_revoke(*d));
    }
    EXPECT_EQ(held().error(), mcp::kRevokedAccess);
    // Both refusals come before the first request, so not even an account token was fetched.
    EXPECT_EQ(count("GET", "/api/auth/token"), 0u);
    EXPECT_EQ(count("POST", "/api/grants"), 0u);
}

// Holds the next keychain read on the keychain thread, the way an unlock
// question of the keyring does, until it is let go.
class HeldRead {
public:
    // The hook reports that a read has arrived and then blocks it. Both flags change under the
    // mutex, so it makes no difference whether the test starts waiting before or after the read
    // arrives.
    HeldRead() {
        platform::keychain::testing::set_before_read([this] {
            std::unique_lock lock(m_);
            if (open_) return;
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return open_; });
        });
    }
    // A blocked read has to be let go before the hook is removed, as it still uses the mutex and
    // the flags of this object.
    ~HeldRead() {
        let_go();
        platform::keychain::testing::set_before_read(nullptr);
    }
    // False means that no read came within 60 s; the limit keeps a broken test from hanging here.
    bool wait_held() {
        std::unique_lock lock(m_);
        return changed_.wait_for(lock, 60s, [&] { return held_; });
    }
    // May be called twice, by the test and again by the destructor. The flag stays set, so later
    // reads pass straight through.
    void let_go() {
        std::lock_guard lock(m_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable changed_;
    bool held_ = false, open_ = false;
};

TEST_F(Grants, WhileTheKeyringAsksCallersThatNeedNoKeychainGoOn) {
    auto first = held();
    ASSERT_TRUE(first && *first) << (first ? "not paired" : first.error());
    const auto config = paired();
    // Both calls look at the grant slots without asking which pairing is in force.
    const auto look_at_slots = [&] {
        (void)mcp::slot_generation(config);
        mcp::drop_grants_at("https://elsewhere.example");
    };
    struct Case {
        const char * name;
        std::function<std::string()> call;  // reads the pairing from the keychain
        std::string want;
        std::function<void()> other;  // needs nothing of the keychain
    };
    const std::vector<Case> cases{
        {"reading the grant held",
         [&] {
             auto g = mcp::current_grant(config);
             return g ? g->token : std::string("(none)");
         },
         (*first)->token, look_at_slots},
        {"storing a minted grant",
         [&] {
             auto g = mcp::publish(config, mcp::slot_generation(config), {"g-new", "new-grant", mcp::Clock::now() + 1h});
             return g ? g->token : g.error();
         },
         "new-grant", look_at_slots},
        {"keeping a fetched account token",
         [&] {
             // Without this a kept token would be returned, and the step under test, storing a
             // fetched one, would not run.
             mcp::forget_account_token();
             auto t = mcp::fresh_jwt(config, mcp::Clock::now() + 10s);
             return !t ? t.error() : *t ? std::string("a token") : std::string("(none)");
         },
         "a token", [] { mcp::forget_account_token(); }},
    };
    for (const auto & c : cases) {
        // Set up before the thread starts, so that the first read of the call is the one held.
        HeldRead question;
        std::atomic<bool> asked_done{false};
        std::string got;
        std::thread asking([&] {
            got = c.call();
            asked_done = true;
        });
        ASSERT_TRUE(question.wait_held()) << c.name;
        // Others that need nothing of the keychain go on meanwhile.
        bool other_done_first = false;
        std::thread([&] {
            c.other();
            // Still false here means the other call got through while the asking one was stuck.
            // The join makes the plain bool readable afterwards.
            other_done_first = !asked_done.load();
        }).join();
        question.let_go();
        asking.join();
        EXPECT_TRUE(other_done_first) << c.name << ": the others waited for the keyring's answer";
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST_F(Grants, AGrantStoredWhileThePairingWasReadIsNotHandedToTheOldPairing) {
    ASSERT_TRUE(held());
    const auto config = paired();
    HeldRead question;
    std::optional<mcp::HeldGrant> got;
    std::thread asking([&] { got = mcp::current_grant(config); });
    ASSERT_TRUE(question.wait_held());
    {
        // Meanwhile the pairing changed and the next pairing's grant was
        // stored in the same slot.
        auto d = mcp::door();
        // Both generations move, as in a real change. current_grant, still waiting for its read,
        // has to notice this afterwards and return nothing, although the slot holds a valid grant.
        ++d->generation;
        auto & slot = d->slot(mcp::service_url(config));
        slot.grant = mcp::Grant{"g-next", "next-pairing-grant", mcp::Clock::now() + 1h};
        ++slot.generation;
    }
    question.let_go();
    asking.join();
    EXPECT_FALSE(got) << "handed out " << got->token;
}

TEST_F(Grants, WaitingForTheMintingLockEndsAtTheDeadline) {
    auto lock = mcp::minting_by(mcp::Clock::now() + 1s);
    ASSERT_TRUE(lock);
    std::string other;
    // Asked from a second thread, as this one holds the lock to the end of the test. The wait can
    // therefore end only by its 50 ms deadline.
    std::thread([&] { other = mcp::minting_by(mcp::Clock::now() + 50ms).error(); }).join();
    EXPECT_EQ(other, mcp::kTooLate);
}

}  // namespace
