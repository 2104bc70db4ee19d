#include <gtest/gtest.h>

#include "service_link.h"
#include "services/service_http.h"

namespace {

using Http = ossler_test::ServiceLink;

TEST_F(Http, ABearerGoesOverHttpsOrToThisComputerOnly) {
    services::ServiceRequest rq;
    rq.bearer = "secret";
    rq.limit = std::chrono::seconds(5);
    for (const char * url :
         {"http://meet.example/api", "http://10.0.0.1:8080/mcp", "http://localhost.:8080/mcp", "http://[::127.0.0.1]:8080/mcp"}) {
        rq.url = url;
        auto r = services::send(rq);
        ASSERT_FALSE(r) << url;
        EXPECT_NE(r.error().find("The Ossler does not send your account over plain http to "), std::string::npos) << r.error();
        EXPECT_EQ(r.error().find("secret"), std::string::npos);
    }
    EXPECT_EQ(services::send({"GET", "http://meet.example/x", "t", std::nullopt, std::chrono::seconds(1)}).error(),
              "The Ossler does not send your account over plain http to http://meet.example. Use an https address for the "
              "meeting service.");
    // Addresses that two readers could read apart are refused whatever they carry.
    for (const char * url : {"http://127.0.0.1:1\\@10.0.0.1/", "https://user@meet.example/", "ftp://meet.example"}) {
        auto r = services::send({"GET", url, std::nullopt, std::nullopt, std::chrono::seconds(1)});
        ASSERT_FALSE(r) << url;
        EXPECT_TRUE(r.error().starts_with("The Ossler does not use this address for the meeting service: it ")) << r.error();
    }
    for (const auto & [url, loopback] : std::vector<std::pair<const char *, bool>>{
             {"http://127.0.0.1:1/", true}, {"http://127.8.9.1", true}, {"http://localhost:1/", true}, {"http://[::1]:1/", true},
             {"http://[::ffff:127.0.0.1]/", true}, {"http://0x7f.1/", true}, {"http://room.localhost/", true},
             // The resolver asks the network for a name with a final dot.
             {"http://localhost./", false},
             // An IPv4-compatible address (::/96) is routed like any other
             // IPv6 address, to the network: ::127.0.0.1 is not loopback.
             {"http://[::127.0.0.1]/", false}, {"http://[::7f00:1]:1/", false}, {"http://[::ffff:7f00:1]/", true},
             {"http://[::]:1/", true}, {"http://127.0.0.1\\@10.0.0.1/", false},
             {"http://meet.example", false}, {"http://10.0.0.1", false}, {"not an address", false}})
        EXPECT_EQ(services::is_loopback(url), loopback) << url;
    // Loopback over plain http is fine.
    rq.url = fake_.base() + "/api/auth/token";
    auto ok = services::send(rq);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->status, 200);
}

TEST_F(Http, ARedirectNeverCarriesTheAuthorizationHeader) {
    fake_.script({{"method", "GET"}, {"path", "/start"}, {"status", 302}, {"headers", {{"Location", "/same"}}}, {"text", ""}});
    fake_.script({{"method", "GET"}, {"path", "/same"}, {"status", 307}, {"headers", {{"Location", fake_.base() + "/last"}}}, {"text", ""}});
    fake_.script({{"method", "GET"}, {"path", "/last"}, {"status", 200}, {"json", {{"ok", true}}}});
    auto r = services::send({"GET", fake_.base() + "/start", "secret", std::nullopt, std::chrono::seconds(5)});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    const auto log = fake_.log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["authorization"], "Bearer secret");
    EXPECT_TRUE(log[1]["authorization"].is_null());
    EXPECT_TRUE(log[2]["authorization"].is_null());
    // A POST answered with 303 goes on as a GET without its body.
    fake_.clear_log();
    fake_.script({{"method", "POST"}, {"path", "/post"}, {"status", 303}, {"headers", {{"Location", "/after"}}}, {"text", ""}});
    fake_.script({{"method", "GET"}, {"path", "/after"}, {"status", 200}, {"text", "done"}});
    auto p = services::send({"POST", fake_.base() + "/post", "secret", std::string("{}"), std::chrono::seconds(5)});
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->body, "done");
    EXPECT_EQ(fake_.log()[1]["method"], "GET");
}

// A request with a bearer is never re-sent to another origin: not with its
// method and body (307, 308), not as a GET (302, 303), not to the same port
// under another host name.
TEST_F(Http, ARequestWithABearerFollowsNoRedirectToAnotherOrigin) {
    ossler_test::FakeService other;
    const std::string port = fake_.base().substr(fake_.base().rfind(':') + 1);
    const struct {
        const char * method;
        int status;
        std::string to;  // the Location
        std::string origin;  // as the failure names it
    } cases[] = {
        {"POST", 307, other.base() + "/stolen", other.base()},
        {"POST", 308, other.base() + "/stolen", other.base()},
        {"GET", 302, other.base() + "/stolen", other.base()},
        {"POST", 303, other.base() + "/stolen", other.base()},
        {"POST", 307, "http://localhost:" + port + "/stolen", "http://localhost:" + port},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status) + " to " + c.to);
        fake_.clear_log();
        fake_.script({{"method", c.method}, {"path", "/mcp"}, {"status", c.status}, {"headers", {{"Location", c.to}}}, {"text", ""}});
        const bool post = std::string(c.method) == "POST";
        auto r = services::send({c.method, fake_.base() + "/mcp", "secret", post ? std::optional<std::string>("{\"id\":1}") : std::nullopt,
                                 std::chrono::seconds(5)});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the server at " + fake_.base() + " redirected a request that carries credentials to " + c.origin +
                                 "; it was not sent there");
        EXPECT_EQ(fake_.log().size(), 1u);
    }
    EXPECT_TRUE(other.log().empty()) << other.log().dump();
    // Without a bearer the redirect is followed.
    fake_.script({{"method", "GET"}, {"path", "/open"}, {"status", 302}, {"headers", {{"Location", other.base() + "/api/deployment"}}}, {"text", ""}});
    auto open = services::send({"GET", fake_.base() + "/open", std::nullopt, std::nullopt, std::chrono::seconds(5)});
    ASSERT_TRUE(open) << open.error();
    EXPECT_EQ(other.log().size(), 1u);
}

TEST_F(Http, TheEnvironmentsProxyIsNotUsed) {
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    auto r = services::send({"GET", fake_.base() + "/api/deployment", std::nullopt, std::nullopt, std::chrono::seconds(5)});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
}

}  // namespace
