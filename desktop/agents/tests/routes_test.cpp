// The browser view's local-agent routes run the same handlers.
#include "agents/commands.h"
#include "fixture.h"
#include "i18n/i18n.h"
#include "../../platform/tests/view_client.h"
#include "twin/view.h"

namespace {

class AgentRoutes : public agents_test::AgentWorld {};

TEST_F(AgentRoutes, SettingsStatusAndServices) {
    i18n::set_active("en");
    commands::Routes routes;
    agents::install_commands(routes);
    twin::View::Options o;
    // The view gets a pointer to the table, not the table itself. routes is declared before view
    // and so is destroyed after it.
    o.services.routes = &routes;
    auto view = twin::View::open(std::move(o));
    ASSERT_TRUE(view) << view.error();
    twin_test::Client c((*view)->port());
    auto link = (*view)->twin()->boot_url();
    ASSERT_TRUE(link);
    // boot_url is a whole address while the client takes a path, so the length of the base is cut
    // off its front.
    auto boot = c.get(link->substr((*view)->twin()->base().size()));
    // The cookie's attributes after the first semicolon are dropped: "a=b; Path=/" would be sent
    // back as "a=b".
    c.cookie = boot.header("set-cookie").substr(0, boot.header("set-cookie").find(';'));

    struct Case {
        const char * method;
        std::string target, body;
        long status;
        std::string reply;
    };
    // The order matters: the first PUT turns Codex on, and the refused requests after it must
    // leave that untouched. An empty reply means that the body is not compared.
    const Case cases[] = {
        {"PUT", "/api/local-agents/settings", R"({"codex":{"enabled":true}})", 200, ""},
        {"PUT", "/api/local-agents/settings", R"({"codex":{"enabled":"yes"}})", 400,
         R"({"error":"invalid type: string \"yes\", expected a boolean"})"},
        {"PUT", "/api/local-agents/settings", R"({"claude-code":{"configDir":"/nowhere"}})", 400,
         R"({"error":"The folder /nowhere does not exist. Choose the folder that holds the settings of Claude Code."})"},
        {"GET", "/api/local-agents/services?harness=codex%20", "", 400, R"({"error":"Choose Claude Code or Codex."})"},
        {"POST", "/api/local-agents/check?harness=claude", "", 400, R"({"error":"Choose Claude Code or Codex."})"},
    };
    for (const auto & k : cases) {
        const auto r = c.send({k.method, k.target, k.body, false, {}});
        EXPECT_EQ(r.status, k.status) << k.method << " " << k.target << " " << r.body;
        if (!k.reply.empty()) {
            EXPECT_EQ(r.body, k.reply) << k.target;
        }
    }
    // Codex is still on although the last refused PUT did not mention it, so a refused body
    // replaced nothing.
    const auto settings = c.get("/api/local-agents/settings");
    EXPECT_EQ(settings.status, 200);
    EXPECT_EQ(nlohmann::json::parse(settings.body)["codex"]["enabled"], true);
    const auto status = c.get("/api/local-agents");
    EXPECT_EQ(status.status, 200);
    // The status list has a fixed order with Codex second, hence index 1.
    EXPECT_EQ(nlohmann::json::parse(status.body)[1]["enabled"], true);
}

}  // namespace
