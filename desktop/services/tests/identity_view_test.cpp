// The agent identity through the browser view: the page gets the public
// identity and signatures, never the seed. The view runs the real handlers
// of the agent identity and of the modules below it.
#include <gtest/gtest.h>

#include <memory>

#include "../../platform/tests/keyring_fixture.h"
#include "../../platform/tests/view_client.h"
#include "engine/model_file.h"
#include "hardware/commands.h"
#include "launch/commands.h"
#include "platform/keychain.h"
#include "service_link.h"
#include "services/commands.h"
#include "services/identity.h"
#include "settings/commands.h"
#include "twin/view.h"

namespace {

using commands::Json;
using twin_test::Client;
using twin_test::Request;
using twin_test::Response;
using twin_test::run;

const std::string kNotAllowed = R"({"error":"This HTTP method is not allowed."})";
const std::string kNotFound = R"({"error":"The requested resource was not found."})";

class IdentityView : public ossler_test::ServiceLink {
protected:
    // A client that holds the admission cookie of a view opened for this test.
    std::unique_ptr<Client> admitted() {
        launch::install_commands(routes_);
        settings::install_commands(routes_, engine::model_file_problem);
        hardware::install_commands(routes_);
        services::install_commands(routes_);
        twin::View::Options o;
        o.services.routes = &routes_;
        auto v = twin::View::open(std::move(o));
        EXPECT_TRUE(v) << v.error();
        if (!v) return nullptr;
        view_ = *v;
        auto c = std::make_unique<Client>(view_->port());
        auto link = view_->twin()->boot_url();
        EXPECT_TRUE(link);
        const Response r = c->get(link->substr(view_->twin()->base().size()));
        EXPECT_EQ(r.status, 303);
        const std::string set = r.header("set-cookie");
        c->cookie = set.substr(0, set.find(';'));
        return c;
    }

    commands::Routes routes_;
    std::shared_ptr<twin::View> view_;  // after the routes it calls, so it stops first
};

TEST_F(IdentityView, TheAgentIdentitySignsButItsSeedNeverReachesThePage) {
    OSSLER_REQUIRE_SECRET_SERVICE();
    launch(std::nullopt, std::nullopt);
    auto c = admitted();
    ASSERT_TRUE(c);
    // RFC 8032, section 7.1, test 1, in base64url: seed, public key, signature of "".
    const std::string seed = "nWGxne_9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A";
    const std::string pub = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo";
    const std::string sig = "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc-bRr0lv18FlbviRlUUFDjnoQCw";
    ASSERT_TRUE(platform::keychain::set(services::agent_seed_item(), "test", seed));
    run(*c, {
                {"GET", "/api/agent/identity", "", 200, "\"" + pub + "\"", ""},
                // The settings page's look, which asks nobody.
                {"GET", "/api/agent/identity?peek=1", "", 200, Json{{"state", "ready"}, {"identity", pub}, {"declined", false}}.dump(), ""},
                {"POST", "/api/agent/sign", R"({"bytes":""})", 200, Json{{"identity", pub}, {"signature", sig}}.dump(), ""},
                {"POST", "/api/agent/sign", R"({"bytes":"no base64!"})", 400, R"({"error":"The bytes to sign must be base64url."})", ""},
                {"PUT", "/api/agent/identity", "{}", 405, kNotAllowed, ""},
                {"GET", "/api/agent/sign", "", 405, kNotAllowed, ""},
                {"PUT", "/api/agent/seed", R"({"seed":"x"})", 404, kNotFound, ""},
            });
    // No answer holds the seed in any spelling.
    const std::vector<std::string> spellings{seed, "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A",
                                             "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
                                             "9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60"};
    const std::vector<Request> asks{
        {"GET", "/api/agent/seed", "", false, {}},        {"GET", "/api/agent/identity", "", false, {}},
        {"GET", "/api/agent/identity?peek=1", "", false, {}},
        {"POST", "/api/agent/sign", R"({"bytes":"AA"})", false, {}}, {"GET", "/api/agent", "", false, {}},
        {"GET", "/api/agent/bridge", "", false, {}},      {"GET", "/api/launch", "", false, {}},
        {"GET", "/api/deployment", "", false, {}},        {"GET", "/api/config", "", false, {}},
        {"GET", "/api/local-agents/settings", "", false, {}}, {"GET", "/api/owner", "", false, {}},
        {"GET", "/api/machine", "", false, {}},           {"GET", "/api/service-trust/list", "", false, {}},
    };
    for (const auto & rq : asks) {
        const Response r = c->send(rq);
        for (const auto & s : spellings) EXPECT_EQ(r.body.find(s), std::string::npos) << rq.method << " " << rq.target;
    }
    // Forgetting removes the seed; the next use draws another identity.
    run(*c, {{"DELETE", "/api/agent/identity", "", 200, R"({"ok":true})", ""}});
    EXPECT_EQ(platform::keychain::get(services::agent_seed_item())->value_or(""), "");
    const Response fresh = c->get("/api/agent/identity");
    EXPECT_EQ(fresh.status, 200);
    EXPECT_NE(fresh.body, "\"" + pub + "\"");
}

}  // namespace
