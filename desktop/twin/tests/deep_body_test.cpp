// JSON bodies nested far deeper than any record the page sends: copying or
// writing out such a value takes one stack frame per level, so a body like
// that must be refused before it is read, on every route that reads JSON,
// and the view must go on serving.
#include <gtest/gtest.h>

#include <string>

#include "view_fixture.h"

namespace {

using twin_test::env;
using twin_test::Response;
using twin_test::same_json;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(DeepBodies, AreRefusedAndTheViewGoesOn) {
    auto c = env().admitted();
    const std::string deep = nested(1000000);
    const std::string refused =
        R"({"error":"The request contains invalid JSON: the value is nested more than 16384 levels deep"})";
    const struct {
        const char * method;
        const char * target;
        std::string body;
    } cases[] = {
        {"PUT", "/api/vault", deep},
        {"PUT", "/api/vault", R"({"id":)" + deep + R"(,"md":"","sidecar":""})"},
        {"PUT", "/api/vault/refine", R"({"id":"a","data":)" + deep + "}"},
        {"POST", "/api/vault/delete", R"({"id":)" + deep + R"(,"what":"session"})"},
        {"POST", "/api/vault/undelete", R"({"id":)" + deep + R"(,"x":1})"},
        {"POST", "/api/summarize", R"({"job":)" + deep + R"(,"title":"t"})"},
        {"POST", "/api/summarize/cancel", R"({"job":)" + deep + "}"},
        {"PUT", "/api/config", R"({"base":)" + deep + R"(,"model":""})"},
        {"POST", "/api/refine", R"({"id":)" + deep + R"(,"sectionId":"a"})"},
        {"PUT", "/api/local-agents/settings", R"({"harnesses":)" + deep + R"(,"x":1})"},
        {"PUT", "/api/agent", R"({"authUrl":)" + deep + R"(,"start":true})"},
        {"POST", "/api/menubar", R"({"title":)" + deep + R"(,"seq":1})"},
        {"POST", "/api/session/hold", R"({"active":)" + deep + R"(,"page":"p"})"},
        {"PUT", "/api/transcribe/models", R"({"model":)" + deep + R"(,"x":1})"},
        {"PUT", "/api/owner", R"({"name":)" + deep + R"(,"x":1})"},
        {"POST", "/api/open-url", R"({"url":)" + deep + R"(,"x":1})"},
        {"POST", "/api/service-trust", R"({"service":)" + deep + R"(,"x":1})"},
    };
    for (const auto & k : cases) {
        const std::string what = std::string(k.method) + " " + k.target + " " + k.body.substr(0, 12);
        const Response r = c->send({k.method, k.target, k.body, true, {"Content-Type: application/json"}});
        EXPECT_EQ(r.status, 400) << what;
        EXPECT_TRUE(same_json(r.body, refused)) << what << ": " << r.body.substr(0, 200);
        EXPECT_EQ(c->get("/api/vault?path=1").status, 200) << what;
    }
    // Brackets inside a text are no nesting; a record at the deepest level
    // allowed is read as any other.
    Response r = c->send({"PUT", "/api/owner", R"({"name":")" + std::string(20000, '[') + R"("})", true, {}});
    EXPECT_EQ(r.status, 200) << r.body;
    r = c->send({"PUT", "/api/owner", R"({"name":"Ada"})", true, {}});
    EXPECT_EQ(r.status, 200) << r.body;
    r = c->send({"POST", "/api/vault/delete", R"({"id":)" + nested(16383) + R"(,"what":"session"})", true, {}});
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(same_json(r.body, R"({"error":"The request requires id and what fields."})")) << r.body.substr(0, 200);
}

}  // namespace
