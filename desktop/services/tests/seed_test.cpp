#include <gtest/gtest.h>

#include "../../commands/tests/harness.h"
#include "../../mcp/tests/link_fixture.h"
#include "../../platform/tests/keyring_fixture.h"
#include "services/secrets.h"

namespace {

using Seed = ossler_test::Link;

TEST_F(Seed, TheAgentIdentitySeedLivesInTheKeychainOnly) {
    OSSLER_REQUIRE_SECRET_SERVICE();
    launch(std::nullopt, std::nullopt);
    auto & d = commands::main_dispatcher();
    using ossler_test::call;
    const std::string seed = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0 to 31
    EXPECT_EQ(call(d, "agent_seed_get").json, "null");
    EXPECT_EQ(call(d, "agent_seed_set", R"({"seed": ")" + seed + R"("})").json, "null");
    EXPECT_EQ(call(d, "agent_seed_get").json, "\"" + seed + "\"");
    EXPECT_EQ(platform::keychain::get(services::link_item("agent-identity-seed"))->value_or(""), seed);
    EXPECT_FALSE(std::filesystem::exists(data()) && !std::filesystem::is_empty(data()));
    // Anything but 32 bytes of base64url without padding is refused; the seed stays.
    for (const std::string & bad : {seed + "=", seed.substr(1), std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh+"), std::string("")}) {
        const auto a = call(d, "agent_seed_set", R"({"seed": ")" + bad + R"("})");
        EXPECT_FALSE(a.ok) << bad;
        EXPECT_EQ(a.json, R"("agent seed must be 32 bytes, base64url")") << bad;
    }
    EXPECT_EQ(call(d, "agent_seed_get").json, "\"" + seed + "\"");
    EXPECT_EQ(call(d, "agent_seed_forget").json, "null");
    EXPECT_EQ(call(d, "agent_seed_get").json, "null");
    EXPECT_EQ(call(d, "agent_seed_forget").json, "null");
}

}  // namespace
