#include <gtest/gtest.h>
#include <sodium.h>

#include <thread>

#include "../../commands/tests/harness.h"
#include "service_link.h"
#include "../../platform/tests/keyring_fixture.h"
#include "services/identity.h"

namespace {

using Identity = ossler_test::ServiceLink;
using ossler_test::call;

// RFC 8032, section 7.1, test 1: the seed, its public key and the signature of
// the empty message, in base64url.
constexpr const char * kRfcSeed = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
constexpr const char * kRfcPublic = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
constexpr const char * kRfcSignature =
    "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc-bRr0lv18FlbviRlUUFDjnoQCw";

bool verifies(const services::AgentSignature & s, std::string_view bytes) {
    const auto sig = services::from_base64url(s.signature);
    const auto pk = services::from_base64url(s.identity);
    return sig && pk && sig->size() == crypto_sign_BYTES && pk->size() == crypto_sign_PUBLICKEYBYTES &&
           crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(sig->data()),
                                       reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                                       reinterpret_cast<const unsigned char *>(pk->data())) == 0;
}

// The stored seed text; empty when none is stored.
std::string stored() { return platform::keychain::get(services::agent_seed_item())->value_or(""); }

TEST_F(Identity, TheSeedIsDrawnOnceKeptInTheKeychainAndNeverAnswered) {
    OSSLER_REQUIRE_SECRET_SERVICE();
    launch(std::nullopt, std::nullopt);
    // Two first uses at once make one identity.
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (auto & s : seen) threads.emplace_back([&s] { s = services::agent_identity().value(); });
    for (auto & t : threads) t.join();
    for (const auto & s : seen) EXPECT_EQ(s, seen[0]);
    const std::string seed = stored();
    EXPECT_EQ(services::from_base64url(seed)->size(), 32u);
    EXPECT_FALSE(std::filesystem::exists(data()) && !std::filesystem::is_empty(data()));

    // The commands answer the public key and signatures, never the seed.
    auto & d = commands::main_dispatcher();
    const auto identity = call(d, "agent_identity");
    EXPECT_EQ(identity.json, "\"" + seen[0] + "\"");
    const auto sign = call(d, "agent_sign", R"({"bytes": "aGVsbG8"})");  // "hello"
    ASSERT_TRUE(sign.ok) << sign.json;
    const auto answer = nlohmann::json::parse(sign.json);
    EXPECT_TRUE(verifies({answer["identity"], answer["signature"]}, "hello"));
    EXPECT_EQ(answer["identity"], seen[0]);
    for (const auto & a : {identity, sign}) EXPECT_EQ(a.json.find(seed), std::string::npos);
    for (const char * gone : {"agent_seed_get", "agent_seed_set"})
        EXPECT_EQ(call(d, gone).json, std::string("\"Command ") + gone + " not found\"");
    EXPECT_EQ(call(d, "agent_sign", R"({"bytes": "not base64!"})").json, R"("The bytes to sign must be base64url.")");

    // Forgetting makes a new identity at the next use.
    EXPECT_EQ(call(d, "agent_seed_forget").json, "null");
    EXPECT_EQ(stored(), "");
    EXPECT_NE(services::agent_identity().value(), seen[0]);
    EXPECT_EQ(call(d, "agent_seed_forget").json, "null");
    EXPECT_EQ(call(d, "agent_seed_forget").json, "null");
}

TEST_F(Identity, AStoredSeedSignsAsRfc8032AndABadOneIsRefused) {
    OSSLER_REQUIRE_SECRET_SERVICE();
    launch(std::nullopt, std::nullopt);
    ASSERT_TRUE(platform::keychain::set(services::agent_seed_item(), "test", kRfcSeed));
    EXPECT_EQ(services::agent_identity().value(), kRfcPublic);
    const auto s = services::agent_sign("");
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->identity, kRfcPublic);
    EXPECT_EQ(s->signature, kRfcSignature);
    // Anything but 32 bytes of base64url without padding; the stored text stays.
    const std::string seed = kRfcSeed;
    for (const std::string & bad : {seed + "=", seed.substr(1), seed + "AA", std::string("not a seed")}) {
        ASSERT_TRUE(platform::keychain::set(services::agent_seed_item(), "test", bad));
        EXPECT_EQ(services::agent_identity().error(), services::kSeedRefused) << bad;
        EXPECT_EQ(services::agent_sign("x").error(), services::kSeedRefused) << bad;
        EXPECT_EQ(stored(), bad);
    }
}

TEST_F(Identity, ShowingTheIdentityDrawsNothingAndAsksNobody) {
    OSSLER_REQUIRE_SECRET_SERVICE();
    launch(std::nullopt, std::nullopt);
    auto & d = commands::main_dispatcher();
    ASSERT_TRUE(services::agent_seed_forget());
    // Each step: what the keyring holds, and what the settings page is told.
    const struct {
        const char * stored;  // nullptr: nothing
        std::string answer;
    } steps[] = {
        {nullptr, R"({"state":"none","declined":false})"},
        {kRfcSeed, std::string(R"({"state":"ready","identity":")") + kRfcPublic + R"(","declined":false})"},
        {"not a seed", nlohmann::json(services::kSeedRefused).dump()},
        {nullptr, R"({"state":"none","declined":false})"},
    };
    for (const auto & s : steps) {
        if (s.stored)
            ASSERT_TRUE(platform::keychain::set(services::agent_seed_item(), "test", s.stored));
        else
            ASSERT_TRUE(services::agent_seed_forget());
        const auto a = call(d, "agent_identity", R"({"peek": true})");
        EXPECT_EQ(a.json, s.answer) << (s.stored ? s.stored : "nothing");
        // A look never makes a seed.
        EXPECT_EQ(stored(), s.stored ? s.stored : "");
    }
    auto seen = platform::keychain::peek({"ossler-test-keychain", "never stored"});
    ASSERT_TRUE(seen) << seen.error();
    EXPECT_EQ(seen->state, platform::keychain::Peeked::State::Absent);
}

}  // namespace
