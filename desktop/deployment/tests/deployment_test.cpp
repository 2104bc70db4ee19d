/*
 * Tests the deployment cache and its reads against a fake web app. The tests set the fake's
 * answers, call of() or refresh(), and then check both the record returned and the number of
 * requests the fake logged, since the count is what tells a cached answer from a new read. Where a
 * refresh runs on its own thread, they poll cached(), which sends no request and so leaves the
 * count alone.
 */
#include <gtest/gtest.h>

#include <thread>

#include "../../commands/tests/harness.h"
#include "../../services/tests/service_link.h"
#include "commands/dispatcher.h"
#include "deployment/built_in.h"
#include "deployment/deployment.h"

namespace {

using deployment::Deployment;
using namespace std::chrono_literals;

class Deploy : public ossler_test::ServiceLink {
protected:
    void SetUp() override {
        ServiceLink::SetUp();
        launch(std::nullopt, std::nullopt);
    }
    // The record the fake announces, with its own addresses.
    Deployment announced() const { return {fake_.base(), fake_.base() + "/rooms", fake_.base(), true}; }
};

TEST_F(Deploy, TheAnnouncedRecordIsReadOnceAndServedFromTheCache) {
    // With and without a trailing "/", the same cache entry and one request
    // to <host>/api/deployment.
    EXPECT_EQ(deployment::of(fake_.base() + "/"), announced());
    // The surrounding spaces are trimmed before the lookup, so this finds the entry that the call
    // with the trailing "/" made.
    EXPECT_EQ(deployment::of("  " + fake_.base() + "  "), announced());
    const auto asked = fake_.seen("GET", "/api/deployment");
    ASSERT_EQ(asked.size(), 1u);
    // The read sends no authorisation, as the web app's record is asked for without a sign-in.
    EXPECT_TRUE(asked[0]["authorization"].is_null());
    // A record does not age; only a refresh reads it again.
    fake_.state({{"deployment", {{"accountPages", "https://pages.example"}, {"room", "https://rooms.example"}, {"service", "https://api.example"}}}});
    // The fake would now answer with other addresses, so getting the old ones shows that the cache
    // answered.
    EXPECT_EQ(deployment::of(fake_.base()), announced());
    deployment::refresh(fake_.base());
    const Deployment fresh{"https://pages.example", "https://rooms.example", "https://api.example", true};
    // refresh() returns before its read is done. It has already dropped the old entry, so a Record
    // seen here is the new one; the wait ends after 500 x 10 ms, about 5 s.
    for (int i = 0; i < 500 && deployment::cached(fake_.base()).kind != deployment::Cached::Kind::Record; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(deployment::of(fake_.base()), fresh);
    // One request for the first of() and one for the refresh; the last of() came from the cache.
    EXPECT_EQ(count("GET", "/api/deployment"), 2u);
}

// A read that began before a refresh answers with what the web app said
// before it: it must not replace the record the refresh read.
TEST_F(Deploy, AReadBegunBeforeARefreshDoesNotReplaceItsRecord) {
    const nlohmann::ordered_json before{{"accountPages", "https://old.example"}, {"room", "https://old.example/rooms"},
                                        {"service", "https://old.example"}};
    // The 3 s delay leaves time for the refresh to overtake this read, yet stays under the 4 s
    // limit of read(), so the old answer still arrives and tries to be kept.
    fake_.script({{"method", "GET"}, {"path", "/api/deployment"}, {"status", 200}, {"json", before}, {"delayMs", 3000}});
    std::thread slow([&] { deployment::of(fake_.base()); });
    // Once the request is in the log, the slow read holds its ticket, because of() takes it before
    // sending. Refreshing earlier could give the refresh the lower ticket.
    for (int i = 0; i < 3000 && fake_.seen("GET", "/api/deployment").empty(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(fake_.seen("GET", "/api/deployment").size(), 1u);

    fake_.state({{"deployment", {{"accountPages", "https://new.example"}, {"room", "https://new.example/rooms"},
                                 {"service", "https://new.example"}}}});
    deployment::refresh(fake_.base());
    const Deployment fresh{"https://new.example", "https://new.example/rooms", "https://new.example", true};
    for (int i = 0; i < 3000 && deployment::cached(fake_.base()).kind != deployment::Cached::Kind::Record; ++i)
        std::this_thread::sleep_for(10ms);
    // After the join the slow read has tried to store its outcome, so the check below would see an
    // old record that had replaced the new one.
    slow.join();
    EXPECT_EQ(deployment::of(fake_.base()), fresh);
    // The slow read and the refresh; a third request would mean that the last of() found nothing
    // in the cache.
    EXPECT_EQ(count("GET", "/api/deployment"), 2u);
}

TEST_F(Deploy, AddressesComeBackNormalised) {
    fake_.state({{"deployment",
                  {{"accountPages", "HTTPS://Pages.Example:443/acct/"},
                   {"room", "https://rooms.example//"},
                   {"service", " HTTPS://API.Example/ "},
                   {"extra", 1}}}});
    // Scheme and host become lower case, the default port 443 and trailing slashes go, the path
    // "/acct" stays, and the unknown member "extra" is ignored.
    EXPECT_EQ(deployment::of(fake_.base()),
              (Deployment{"https://pages.example/acct", "https://rooms.example", "https://api.example", true}));
}

TEST_F(Deploy, AnAccountAddressWithAPathReadsBelowIt) {
    fake_.script({{"method", "GET"}, {"path", "/org/api/deployment"}, {"status", 200},
                  {"json", {{"accountPages", "https://p.example"}, {"room", "https://r.example"}, {"service", "https://s.example"}}}});
    // announced is true only for a record that was read; the fallback would give false.
    EXPECT_TRUE(deployment::of(fake_.base() + "/org/").announced);
}

// Every bad answer gives the fallback with the account address as its pages;
// the failure is kept 60 seconds, then the web app is asked again.
TEST_F(Deploy, AFailedReadFallsBackAndIsNotRepeatedForAMinute) {
    struct Case {
        const char * what;
        int status;
        nlohmann::ordered_json body;
    };
    const nlohmann::ordered_json whole{{"accountPages", "https://p.example"}, {"room", "https://r.example"}, {"service", "https://s.example"}};
    // Each changed copy differs from the whole record in one member, so a case fails for that
    // reason alone.
    auto no_service = whole;
    no_service.erase("service");
    auto bad_room = whole;
    // A well-formed address, but its scheme is neither http nor https.
    bad_room["room"] = "wss://r.example";
    auto not_text = whole;
    not_text["service"] = 5;
    const std::vector<Case> cases{
        {"404 with a whole record", 404, whole}, {"no service", 200, no_service}, {"room not http", 200, bad_room},
        {"service not a text", 200, not_text},   {"not an object", 200, nlohmann::ordered_json::array()},
    };
    auto clock = std::chrono::steady_clock::now();
    // The cache now holds a reference to the local clock, so the real clock must be put back
    // before this test returns.
    deployment::set_clock_for_tests([&] { return clock; });
    for (const auto & c : cases) {
        // All cases use the same address; without this the failure kept by one case would answer
        // the next.
        deployment::clear_for_tests();
        fake_.clear_log();
        fake_.script({{"method", "GET"}, {"path", "/api/deployment"}, {"status", c.status}, {"json", c.body}, {"times", 0}});
        const Deployment fallback{fake_.base(), deployment::built_in_rooms(), deployment::built_in_service(), false};
        EXPECT_EQ(deployment::of(fake_.base()), fallback) << c.what;
        // An age of exactly 59 s is still within the limit, so no second request is sent.
        clock += 59s;
        EXPECT_EQ(deployment::of(fake_.base()), fallback) << c.what;
        EXPECT_EQ(count("GET", "/api/deployment"), 1u) << c.what;
        // Now the age is 60 s, the failure no longer counts, and the next call asks again.
        clock += 1s;
        deployment::of(fake_.base());
        EXPECT_EQ(count("GET", "/api/deployment"), 2u) << c.what;
        fake_.reset();
    }
    deployment::set_clock_for_tests(nullptr);
}

TEST_F(Deploy, AnEmptyOrInvalidAccountAddressMeansTheBuiltInOne) {
    // Nothing reaches the network: the built-in address has a cached record.
    const Deployment builtin{"https://pages.example", "https://rooms.example", "https://api.example", true};
    // of() falls back to this same address for every text below, so a text taken as a valid
    // address would miss this record.
    deployment::store(deployment::built_in_account(), builtin);
    for (const char * account : {"", "   ", "not an address", "ftp://x.example", "http://"})
        EXPECT_EQ(deployment::of(account), builtin) << account;
}

TEST_F(Deploy, TheCommandAnswersTheRecordOfThePairing) {
    // Nothing paired: the stored account address is empty, so the built-in
    // one is read; give it a cached failure so the answer is the fallback.
    deployment::store(deployment::built_in_account(), std::nullopt);
    auto a = ossler_test::call(commands::main_dispatcher(), "deployment_get");
    EXPECT_TRUE(a.ok);
    // Compared as text, so the order of the members is checked as well as their values.
    EXPECT_EQ(a.json, R"({"accountPages":")" + deployment::built_in_account() + R"(","room":")" + deployment::built_in_rooms() +
                          R"(","service":")" + deployment::built_in_service() + R"(","announced":false})");
}

}  // namespace
