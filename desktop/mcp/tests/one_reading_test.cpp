// Every address of the shared table, at the points where the link sends the
// account: the meeting service on 127.0.0.1 is trusted and paired, a second
// fake on 127.0.0.2 stands in for another host. Whatever the form, a request
// goes to the host of the one reading (href) or nowhere, and the stand-in
// never hears of the account unless that reading names it.
#include <gtest/gtest.h>

#include "../../../tests/addresses/tricky.h"
#include "link_fixture.h"
#include "mcp/bridge.h"
#include "mcp/calls.h"
#include "mcp/trust.h"
#include "platform/url.h"

namespace {

using namespace std::chrono_literals;

class OneReading : public ossler_test::Link {
protected:
    void SetUp() override {
        Link::SetUp();
        // The account web app is the fake; it announces itself as the service.
        launch(fake_.base(), std::nullopt);
    }
    std::string port_of(const ossler_test::FakeService & f) const { return f.base().substr(f.base().rfind(':') + 1); }
    std::vector<ossler_test::TrickyAddress> table() const { return ossler_test::tricky_addresses(port_of(fake_), port_of(standin_)); }

    static std::optional<std::string> origin_of(const std::optional<std::string> & href) {
        if (!href) return std::nullopt;
        return platform::parse_url(*href)->origin();
    }
    // Whether the reading connects to the stand-in (also as an IPv4-mapped IPv6 address).
    bool names_standin(const std::optional<std::string> & href) const {
        if (!href) return false;
        const auto u = platform::parse_url(*href);
        return (u->host == "127.0.0.2" || u->host == "[::ffff:7f00:2]") && std::to_string(*u->port) == port_of(standin_);
    }

    // What the stand-in received since the last look, as one line per request.
    std::string heard() {
        std::string out;
        for (const auto & e : standin_.log()) out += e["method"].get<std::string>() + " " + e["path"].get<std::string>() + " " + e["authorization"].dump() + "\n";
        standin_.clear_log();
        return out;
    }

    ossler_test::FakeService standin_{"127.0.0.2"};
};

TEST_F(OneReading, TheTrustCheckTrustsOnlyWhatIsReadAsTheService) {
    pair("pairing-1");
    for (const auto & t : table()) {
        const auto decided = trust::service_trust(t.address);
        EXPECT_EQ(decided && decided->trusted, origin_of(t.href) == fake_.base()) << t.why << ": " << t.address;
        if (!t.href) {
            EXPECT_EQ(decided.error(), trust::kNotAWebAddress) << t.address;
        }
    }
}

TEST_F(OneReading, ADeskOrRoomServiceReachesOnlyTheHostItIsReadAs) {
    pair("pairing-1");
    for (const auto & t : table()) {
        // The desk and the room runner name their service this way, then call it.
        const auto resolved = mcp::service_or_configured(t.address);
        if (resolved) {
            fake_.clear_log();
            mcp::core_call(paired().for_service(*resolved), "/api/me/assistant/jobs/next?agents=codex", std::nullopt);
            EXPECT_FALSE(fake_.log().empty()) << t.why << ": the service heard nothing of " << t.address;
        }
        EXPECT_EQ(heard(), "") << t.why << ": " << t.address;
    }
}

TEST_F(OneReading, AConfiguredServiceGetsTheAccountOnlyAtItsOneReading) {
    for (const auto & t : table()) {
        // The interface hands the pairing over with this service address; an
        // agent's forwarded tools/call then needs a grant from it.
        ASSERT_TRUE(mcp::agent_bridge_set({fake_.base(), "pairing-1", t.address}, false));
        mcp::call_tool_within(paired(), "room_state", nlohmann::ordered_json::object(), mcp::Clock::now() + 5s);
        const std::string seen = heard();
        if (!names_standin(t.href)) {
            EXPECT_EQ(seen, "") << t.why << ": " << t.address;
        }
        EXPECT_EQ(seen.find("pairing-1"), std::string::npos) << t.address;
    }
}

}  // namespace
