// mcp_start and mcp_status through the program's command table, and the
// browser view's agent route, answered from the real endpoint.
#include <gtest/gtest.h>

#include <unistd.h>

#include "../../commands/tests/harness.h"
#include "../../twin/tests/closed_port.h"
#include "commands/dispatcher.h"
#include "commands/routes.h"
#include "link_fixture.h"
#include "mcp/commands.h"
#include "platform/atomic_file.h"
#include "raw_client.h"
#include "services/config.h"
#include "twin/http/server.h"
#include "twin/view.h"

namespace {

using ossler_test::call;

// Each test starts with the endpoint stopped and an unused port already in the settings. port_ is
// both what mcp_start should bind and what status should report, so the settings must be written
// before the first command runs.
class EndpointCommands : public ossler_test::Link {
protected:
    void SetUp() override {
        Link::SetUp();
        launch(std::nullopt, std::nullopt);
        port_ = ossler_test::closed_port();
        ASSERT_TRUE(services::services_config_set({false, false, port_}));
    }
    // The expected text is compared byte for byte, so member order and the lack of spaces count:
    // false and 5000 give {"running":false,"port":5000}.
    std::string status_json(bool running, std::uint16_t port) const {
        return R"({"running":)" + std::string(running ? "true" : "false") + R"(,"port":)" + std::to_string(port) + "}";
    }
    std::uint16_t port_ = 0;
};

TEST_F(EndpointCommands, StartAndStatusAnswerFromTheRunningEndpoint) {
    auto & d = commands::main_dispatcher();
    // Before any start, status already names the configured port, with running false.
    EXPECT_EQ(call(d, "mcp_status").json, status_json(false, port_));
    EXPECT_EQ(call(d, "mcp_start").json, std::to_string(port_));
    // An empty batch is answered 202 without needing the meeting service, which makes it a cheap
    // proof that the port is served.
    EXPECT_EQ(mcp_test::request(port_, "POST", "/mcp", "[]").status, 202);
    EXPECT_EQ(call(d, "mcp_status").json, status_json(true, port_));
    // Another port in the settings moves nothing: the running endpoint answers.
    ASSERT_TRUE(services::services_config_set({false, true, ossler_test::closed_port()}));
    EXPECT_EQ(call(d, "mcp_start").json, std::to_string(port_));
    EXPECT_EQ(call(d, "mcp_status").json, status_json(true, port_));
}

TEST_F(EndpointCommands, ATakenPortIsTheStartsAnswer) {
    // This socket keeps port_ occupied until the close at the end, so the start has to fail at
    // bind.
    auto taken = twin::http::listen_loopback(port_);
    ASSERT_TRUE(taken);
    auto & d = commands::main_dispatcher();
    const auto a = call(d, "mcp_start");
    EXPECT_FALSE(a.ok);
    // The error is itself a JSON string, hence the escaped quotes. 98 is Linux's number for an
    // address in use, which ties this text to that platform.
    EXPECT_EQ(a.json, "\"could not bind 127.0.0.1:" + std::to_string(port_) + ": Address already in use (os error 98)\"");
    EXPECT_EQ(call(d, "mcp_status").json, status_json(false, port_));
    ::close(*taken);
}

TEST_F(EndpointCommands, TheBrowserViewsAgentRoute) {
    // The view gets a pointer to routes, so routes is declared first and destroyed last.
    commands::Routes routes;
    mcp::install_commands(routes);
    twin::View::Options o;
    o.services.routes = &routes;
    auto view = twin::View::open(std::move(o));
    ASSERT_TRUE(view) << view.error();
    const std::uint16_t at = (*view)->port();
    // Admitted through the one-time link.
    const std::string link = *(*view)->twin()->boot_url();
    // The request helper takes a port and a path, so the link's base is cut off the front.
    const auto admitted = mcp_test::request(at, "GET", link.substr((*view)->twin()->base().size()), "");
    ASSERT_EQ(admitted.status, 303);
    const std::string set = admitted.header("set-cookie");
    // Only the part before the first semicolon goes back to the server; the cookie's attributes
    // stay behind.
    const std::string cookie = "Cookie: " + set.substr(0, set.find(';'));

    auto r = mcp_test::request(at, "GET", "/api/agent", "", {cookie});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, status_json(false, port_));
    // POST starts the endpoint and answers with the status object, where mcp_start answers with
    // the bare port.
    r = mcp_test::request(at, "POST", "/api/agent", "", {cookie});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, status_json(true, port_));
    EXPECT_EQ(mcp_test::request(port_, "POST", "/mcp", "[]").status, 202);
    r = mcp_test::request(at, "GET", "/api/agent", "", {cookie});
    EXPECT_EQ(r.body, status_json(true, port_));
    (*view)->stop();
}

}  // namespace
