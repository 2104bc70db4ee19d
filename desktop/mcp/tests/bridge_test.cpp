#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../../commands/tests/harness.h"
#include "../../platform/tests/keyring_fixture.h"
#include "../../platform/tests/own_keyring.h"
#include "link_fixture.h"
#include "deployment/built_in.h"
#include "mcp/bridge.h"
#include "mcp/grants.h"
#include "settings/settings.h"
#include "platform/keychain.h"

namespace {

using namespace std::chrono_literals;
using Pairing = ossler_test::Link;

std::string keychain_token() {
    auto t = platform::keychain::get(settings::keychain_item("pairing-token"));
    return t && *t ? **t : "<none>";
}

std::string agent_json(const std::string & auth, const std::string & service, bool revoked) {
    return "{\n  \"authUrl\": \"" + auth + "\",\n  \"serviceUrl\": \"" + service + "\",\n  \"accessRevoked\": " +
           (revoked ? "true" : "false") + "\n}";
}

TEST_F(Pairing, ThePairingGoesToTheKeychainAndAgentJsonKeepsTheRest) {
    OSSLER_REQUIRE_SECRET_SERVICE();
    launch(std::nullopt, std::nullopt);
    auto a = ossler_test::call(commands::main_dispatcher(), "agent_bridge_set",
                               R"({"authUrl": ")" + fake_.base() + R"(", "accountToken": "pairing-secret", "serviceUrl": ""})");
    EXPECT_EQ(a.json, "null");
    EXPECT_EQ(file("agent.json"), agent_json(fake_.base(), "", false));
    EXPECT_EQ(file("agent.json").find("pairing-secret"), std::string::npos);
    EXPECT_EQ(keychain_token(), "pairing-secret");
    const auto s = mcp::bridge_state();
    EXPECT_EQ(s.authUrl, fake_.base());
    EXPECT_EQ(s.accountToken, "pairing-secret");
    // The page reads it back at its next start.
    EXPECT_EQ(ossler_test::call(commands::main_dispatcher(), "agent_bridge_get").json,
              R"({"authUrl":")" + fake_.base() + R"(","accountToken":"pairing-secret"})");
    // Unpairing removes the item.
    pair("");
    EXPECT_EQ(keychain_token(), "<none>");
    EXPECT_EQ(ossler_test::call(commands::main_dispatcher(), "agent_bridge_get").json, "null");
}

TEST_F(Pairing, ATokenInAnOlderAgentJsonMovesToTheKeychain) {
    OSSLER_REQUIRE_SECRET_SERVICE();
    launch(std::nullopt, std::nullopt);
    std::filesystem::create_directories(data());
    ASSERT_TRUE(platform::write_file_atomic(data() / "agent.json",
                                            R"({"authUrl": "https://a.example", "accountToken": "old-token", "serviceUrl": "https://s.example", "accessRevoked": true})"));
    const auto s = mcp::stored_state();
    EXPECT_EQ(s.accountToken, "old-token");
    EXPECT_TRUE(s.accessRevoked);
    EXPECT_EQ(keychain_token(), "old-token");
    EXPECT_EQ(file("agent.json"), agent_json("https://a.example", "https://s.example", true));
    EXPECT_EQ(mcp::stored_state().accountToken, "old-token");
}

TEST_F(Pairing, AnAgentJsonThatIsNotTheRecordMeansNotPaired) {
    launch(std::nullopt, std::nullopt);
    std::filesystem::create_directories(data());
    for (const char * text : {R"({"authUrl": "https://a.example", "accessRevoked": "yes"})", R"({"authUrl": "a", "authUrl": "b"})",
                              R"({"authUrl": 1})", "[1]", "not json", R"({"serviceUrl": null})"}) {
        ASSERT_TRUE(platform::write_file_atomic(data() / "agent.json", text));
        const auto s = mcp::stored_state();
        EXPECT_EQ(s.authUrl, "") << text;
        EXPECT_FALSE(s.accessRevoked) << text;
    }
    ASSERT_TRUE(platform::write_file_atomic(data() / "agent.json", R"({"serviceUrl": "https://s.example", "other": 1})"));
    EXPECT_EQ(mcp::stored_state().serviceUrl, "https://s.example");
}

TEST_F(Pairing, ALaunchFixedAccountRefusesAForeignPairing) {
    launch("https://accounts.example", std::nullopt);
    using ossler_test::call;
    auto & d = commands::main_dispatcher();
    const auto refused = call(d, "agent_bridge_set",
                              R"({"authUrl": "  https://other.example/ ", "accountToken": "t", "serviceUrl": "", "start": true})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.json,
              R"("The Ossler did not use this pairing. It is for https://other.example/, and this launch uses the account server https://accounts.example.")");
    EXPECT_EQ(mcp::bridge_state().accountToken, "");
    // Without a token (the page starts pairing) there is nothing to refuse.
    EXPECT_EQ(call(d, "agent_bridge_set", R"({"authUrl": "https://other.example", "accountToken": "", "serviceUrl": "", "start": true})").json, "null");
    // Surrounding white space and trailing slashes are the same server; the
    // launch pairing lives in memory only.
    EXPECT_EQ(call(d, "agent_bridge_set", R"({"authUrl": " https://accounts.example// ", "accountToken": "t", "serviceUrl": ""})").json, "null");
    const auto s = mcp::bridge_state();
    EXPECT_EQ(s.authUrl, "https://accounts.example");
    EXPECT_EQ(s.accountToken, "t");
    EXPECT_EQ(mcp::stored_state().accountToken, "");
    EXPECT_EQ(file("agent.json").find("\"t\""), std::string::npos);
}

TEST_F(Pairing, AtStartTheHeldPairingWins) {
    launch_at_fake();
    // start true with no token held: applied.
    ASSERT_TRUE(mcp::agent_bridge_set({fake_.base(), "device-token", ""}, true));
    EXPECT_EQ(mcp::bridge_state().accountToken, "device-token");
    auto held = mcp::grant_held(paired(), mcp::Clock::now() + 10s);
    ASSERT_TRUE(held && *held);
    // start true with another token: nothing changes, no grant is dropped.
    ASSERT_TRUE(mcp::agent_bridge_set({fake_.base(), "page-token", ""}, true));
    EXPECT_EQ(mcp::bridge_state().accountToken, "device-token");
    EXPECT_TRUE(mcp::current_grant(paired()));
    // start true with an empty token: nothing at all.
    ASSERT_TRUE(mcp::agent_bridge_set({fake_.base(), "", ""}, true));
    EXPECT_EQ(mcp::bridge_state().accountToken, "device-token");
}

TEST_F(Pairing, ATokenChangeEndsTheOldWorkAndRevokesItsGrantsWithTheOldToken) {
    launch_at_fake();
    std::vector<std::string> ended;
    mcp::on_pairing_end(mcp::PairingEnd::Desk, [&] { ended.push_back("desk"); });
    mcp::on_pairing_end(mcp::PairingEnd::Rooms, [&] { ended.push_back("rooms"); });
    fake_.state({{"pairingTokens", {"old", "new"}}});
    pair("old");
    auto first = mcp::grant_held(paired(), mcp::Clock::now() + 10s);
    ASSERT_TRUE(first && *first);
    const std::string id = fake_.grants()[0]["id"];
    const auto old_account_token = fake_.seen("POST", "/api/grants")[0]["authorization"];
    pair("new");
    EXPECT_EQ(ended, (std::vector<std::string>{"rooms", "desk"}));
    // Revoked before the apply returned, with the old pairing's account token.
    const auto deletes = fake_.seen("DELETE", "/api/grants/" + id);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0]["authorization"], old_account_token);
    EXPECT_EQ(fake_.grants()[0]["state"], "revoked");
    EXPECT_FALSE(mcp::current_grant(paired()));
    // The next call mints under the new pairing.
    auto second = mcp::grant_held(paired(), mcp::Clock::now() + 10s);
    ASSERT_TRUE(second && *second);
    EXPECT_NE((*second)->token, (*first)->token);
    EXPECT_EQ(fake_.seen("GET", "/api/auth/token").back()["authorization"], "Bearer new");
}

TEST_F(Pairing, AServiceChangeDropsGrantsWithoutTellingTheServiceAndKeepsTheRevokedMark) {
    launch(fake_.base(), std::nullopt);
    ASSERT_TRUE(mcp::agent_bridge_set({fake_.base(), "t", fake_.base()}, false));
    auto held = mcp::grant_held(paired(), mcp::Clock::now() + 10s);
    ASSERT_TRUE(held && *held);
    {
        auto d = mcp::door();
        ASSERT_TRUE(mcp::record_revoke(*d));
    }
    bool ran = false;
    mcp::on_pairing_end(mcp::PairingEnd::Rooms, [&] { ran = true; });
    // The same pairing again changes nothing at all.
    ASSERT_TRUE(mcp::agent_bridge_set({fake_.base(), "t", fake_.base()}, false));
    EXPECT_TRUE(mcp::access_was_revoked(paired()));
    // Another service address: grants go, the mark stays, the work goes on.
    ASSERT_TRUE(mcp::agent_bridge_set({fake_.base(), "t", fake_.base() + "/v2"}, false));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(fake_.seen("DELETE", "/api/grants/" + fake_.grants()[0]["id"].get<std::string>()).empty());
    EXPECT_TRUE(mcp::access_was_revoked(paired()));
    EXPECT_EQ(mcp::grant_held(paired(), mcp::Clock::now() + 10s).error(), mcp::kRevokedAccess);
    // A new token lifts it.
    ASSERT_TRUE(mcp::agent_bridge_set({fake_.base(), "t2", fake_.base()}, false));
    EXPECT_FALSE(mcp::access_was_revoked(paired()));
}

TEST_F(Pairing, ServiceAddressesOfRuns) {
    launch(fake_.base(), fake_.base() + "/");
    pair("t");
    EXPECT_EQ(*mcp::service_or_configured("  "), fake_.base());
    EXPECT_EQ(*mcp::service_or_configured(fake_.base() + "//"), fake_.base());
    EXPECT_EQ(mcp::service_or_configured("https://elsewhere.example").error(),
              "The Ossler does not send your account to the meeting service at https://elsewhere.example. Approve that service in "
              "the Ossler first.");
    mcp::note_meeting_service("https://meet.example/");
    mcp::note_meeting_service("https://meet.example");
    mcp::note_meeting_service("   ");
    mcp::note_meeting_service(fake_.base());
    EXPECT_EQ(mcp::tavelle_services(), (std::vector<std::string>{fake_.base(), "https://meet.example"}));
    // A pairing aimed elsewhere: trimmed, slashes kept; a blank one keeps its own.
    const mcp::BridgeConfig c{"a", "t", "s"};
    EXPECT_EQ(c.for_service(" https://x.example/ ").serviceUrl, "https://x.example/");
    EXPECT_EQ(c.for_service(" ").serviceUrl, "s");
}

TEST_F(Pairing, TheServiceOfAPairingComesFromItsDeploymentRecord) {
    launch(fake_.base(), std::nullopt);
    pair("t");
    fake_.state({{"deployment", {{"accountPages", fake_.base()}, {"room", fake_.base()}, {"service", fake_.base() + "/api-root/"}}}});
    // Nothing cached yet: the fallback, without waiting.
    EXPECT_EQ(mcp::service_url(paired()), deployment::built_in_service());
    EXPECT_EQ(mcp::service_base(), fake_.base() + "/api-root");
    EXPECT_EQ(mcp::service_url(paired()), fake_.base() + "/api-root");
    EXPECT_EQ(mcp::service_url({fake_.base(), "t", "https://own.example//"}), "https://own.example");
}

// Starts the scenario's keyring with the mock prompter answering its
// questions, stores a pairing with `token` for `account` and locks the
// keyring again. Returns 0 when all of that worked, else 2 (the scenario
// cannot run here) after saying what failed.
int store_pairing_then_lock(ossler_test::own_keyring::MockPrompter & prompter, const std::string & account,
                            const std::string & token) {
    namespace own = ossler_test::own_keyring;
    if (!prompter.load()) {
        std::puts("the keyring's prompt library (libgcr-base-3, which gnome-keyring needs) has no mock prompter");
        return 2;
    }
    const char * name = prompter.start();
    if (!name || !own::start_daemon(name, "pw")) {
        std::puts("gnome-keyring-daemon did not start with the mock prompter");
        return 2;
    }
    platform::Status stored = platform::fail("not tried");
    for (int i = 0; i < 100 && !(stored = mcp::write_bridge_state({account, token, "", false})); ++i)
        std::this_thread::sleep_for(100ms);
    if (!stored) {
        std::printf("the pairing was not stored: %s\n", stored.error().c_str());
        return 2;
    }
    if (!own::lock(own::default_alias())) {
        std::puts("could not lock the keyring");
        return 2;
    }
    return 0;
}

// At start, with the keyring locked, the person closes its unlock question,
// so the pairing this device holds cannot be read; the keyring's next
// question (the one the program's store asks) the person answers. The held
// pairing still wins: a token that could not be read is not "nothing
// held", and the page's pairing does not replace it. Run in a session and
// keyring of its own, the keyring's questions answered by its mock prompter.
int held_pairing_unreadable_at_start() {
    namespace own = ossler_test::own_keyring;
    namespace kc = platform::keychain;
    own::Checks expect;
    own::MockPrompter prompter;
    const std::string account = "https://accounts.example";
    if (const int unready = store_pairing_then_lock(prompter, account, "held-token")) return unready;
    // The first question goes unanswered; from the second read on, the
    // next question is answered.
    std::atomic<int> reads{0};
    kc::testing::set_before_read([&] {
        if (++reads == 2) prompter.expect_password_ok("pw", nullptr);
    });
    const auto applied = mcp::agent_bridge_set({account, "page-token", ""}, true);
    kc::testing::set_before_read(nullptr);
    expect(reads >= 1, "the held pairing was read");
    if (!prompter.is_expecting()) prompter.expect_password_ok("pw", nullptr);
    const auto token = kc::get(settings::keychain_item("pairing-token"), {}, kc::Ask::Again);
    expect(token && *token && **token == "held-token",
           "the keyring still holds the device's pairing (the start's call " +
               (applied ? std::string("succeeded") : "failed: " + applied.error()) +
               "): " + (token ? (*token ? **token : "(none)") : token.error()));
    expect(mcp::bridge_state().accountToken == "held-token", "the device's pairing is in force");
    return expect.ok ? 0 : 1;
}

constexpr const char * kHeldMode = "OSSLER_MCP_HELD_PAIRING_KEYRING";
const int held_child_exit = ossler_test::run_scenario_if_child(kHeldMode, [](const std::string &) {
    return held_pairing_unreadable_at_start();
});

TEST(PairingKeyring, AHeldPairingTheLockedKeyringHidAtStartIsNotReplaced) {
    (void)held_child_exit;
    EXPECT_TRUE(ossler_test::scenario_passed(ossler_test::own_keyring::run_scenario(kHeldMode, "1")));
}

// The service reports this device's grant revoked while the keyring is
// locked and its unlock question goes unanswered: the pairing's token cannot
// be read, yet the revocation is kept in agent.json, so that the next start
// does not trust the revoked pairing again. The token stays in the keyring.
int revoke_recorded_while_the_keyring_hides_the_token() {
    namespace own = ossler_test::own_keyring;
    namespace kc = platform::keychain;
    own::Checks expect;
    own::MockPrompter prompter;
    const std::string account = "https://accounts.example";
    if (const int unready = store_pairing_then_lock(prompter, account, "held-token")) return unready;
    platform::Status recorded = platform::fail("not tried");
    {
        auto d = mcp::door();
        recorded = mcp::record_revoke(*d);
    }
    expect(recorded.ok(), "the revocation was recorded: " + (recorded ? std::string("yes") : recorded.error()));
    const auto file = platform::read_file(settings::data_dir() / "agent.json");
    const auto doc = nlohmann::json::parse(file.value_or(""), nullptr, false);
    expect(doc.is_object() && doc.value("accessRevoked", false) && doc.value("authUrl", "") == account,
           "agent.json keeps the revocation: " + file.value_or("(unreadable)"));
    prompter.expect_password_ok("pw", nullptr);
    const auto token = kc::get(settings::keychain_item("pairing-token"), {}, kc::Ask::Again);
    expect(token && *token && **token == "held-token",
           "the keyring still holds the pairing: " + (token ? (*token ? **token : "(none)") : token.error()));
    return expect.ok ? 0 : 1;
}

constexpr const char * kRevokeMode = "OSSLER_MCP_REVOKE_KEYRING";
const int revoke_child_exit = ossler_test::run_scenario_if_child(kRevokeMode, [](const std::string &) {
    return revoke_recorded_while_the_keyring_hides_the_token();
});

TEST(PairingKeyring, ARevocationWhileTheLockedKeyringHidesTheTokenIsStillRecorded) {
    (void)revoke_child_exit;
    EXPECT_TRUE(ossler_test::scenario_passed(ossler_test::own_keyring::run_scenario(kRevokeMode, "1")));
}

// The person pairs again while the keyring is locked and closes its unlock
// question, so the token held so far cannot be read; the keyring's next
// question (the new token's store) the person answers. The work of the old
// pairing (its room agents, the desk job) still ends before the new pairing
// is in force: a token that could not be read is not "none was held".
int pairing_again_while_the_keyring_hides_the_old_token() {
    namespace own = ossler_test::own_keyring;
    namespace kc = platform::keychain;
    own::Checks expect;
    own::MockPrompter prompter;
    const std::string account = "https://accounts.example";
    if (const int unready = store_pairing_then_lock(prompter, account, "old-token")) return unready;
    std::atomic<int> ended{0};
    mcp::on_pairing_end(mcp::PairingEnd::Rooms, [&] { ++ended; });
    // The first question goes unanswered; the next one is answered.
    std::atomic<int> reads{0};
    kc::testing::set_before_read([&] {
        if (++reads == 2) prompter.expect_password_ok("pw", nullptr);
    });
    const auto applied = mcp::agent_bridge_set({account, "new-token", ""}, false);
    kc::testing::set_before_read(nullptr);
    expect(applied.ok(), "the new pairing was applied: " + (applied ? std::string("yes") : applied.error()));
    expect(ended == 1, "the old pairing's work ended " + std::to_string(ended.load()) + " time(s)");
    if (!prompter.is_expecting()) prompter.expect_password_ok("pw", nullptr);
    const auto token = kc::get(settings::keychain_item("pairing-token"), {}, kc::Ask::Again);
    expect(token && *token && **token == "new-token",
           "the keyring holds the new pairing: " + (token ? (*token ? **token : "(none)") : token.error()));
    return expect.ok ? 0 : 1;
}

constexpr const char * kAgainMode = "OSSLER_MCP_PAIR_AGAIN_KEYRING";
const int again_child_exit = ossler_test::run_scenario_if_child(kAgainMode, [](const std::string &) {
    return pairing_again_while_the_keyring_hides_the_old_token();
});

TEST(PairingKeyring, PairingAgainWhileTheLockedKeyringHidesTheOldTokenEndsTheOldWork) {
    (void)again_child_exit;
    EXPECT_TRUE(ossler_test::scenario_passed(ossler_test::own_keyring::run_scenario(kAgainMode, "1")));
}

}  // namespace
