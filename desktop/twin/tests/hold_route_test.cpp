// The session hold of a tab: the route hands the command the tab's own
// hold, never the window page's (a command without a holder).
#include <gtest/gtest.h>

#include <mutex>

#include "commands/call.h"
#include "view_fixture.h"

namespace {

using commands::Json;
using commands::Outcome;
using twin_test::Client;
using twin_test::Request;

// A session_hold that answers what reached it (decoded as the real one
// decodes it), and refuses the holder "bad".
struct Recorder {
    std::mutex mu;
    Json last;

    Json taken() {
        std::lock_guard lock(mu);
        Json out = last;
        last = Json();
        return out;
    }
};

TEST(HoldRoute, ATabsPlainHoldIsTheTabsOwn) {
    static Recorder rec;
    static commands::Routes routes;
    static std::once_flag once;
    std::call_once(once, [] {
        routes.add("session_hold", [](commands::Request & rq) {
            Json seen{{"active", rq.boolean("active")}};
            for (const char * k : {"page", "holder", "where"})
                if (auto v = rq.opt_string(k)) seen[k] = *v;
            {
                std::lock_guard lock(rec.mu);
                rec.last = seen;
            }
            if (seen.value("holder", "") == "bad") return Outcome::failure("The page needs an identifier.");
            return Outcome::success();
        });
    });
    twin::View::Options o;
    o.services.routes = &routes;
    o.services.close_asks = [] { return std::uint64_t{3}; };
    auto v = twin::View::open(std::move(o));
    ASSERT_TRUE(v) << v.error();
    Client c((*v)->port());
    c.cookie = "tavelle_twin=" + (*v)->twin()->cookie_secret();

    const struct {
        const char * body;
        long status;
        const char * answer;
        const char * reached;  // what the command was given; "null" for nothing
    } cases[] = {
        // A freshly opened tab says it holds nothing: its own hold, not the window's.
        {R"({"active":false,"holder":"tabA"})", 200, R"({"ok":true,"asks":3})", R"({"active":false,"holder":"tabA"})"},
        {R"({"active":true,"holder":"tabA"})", 200, R"({"ok":true,"asks":3})", R"({"active":true,"holder":"tabA"})"},
        // A request that names no tab still comes from a tab.
        {R"({"active":false})", 200, R"({"ok":true,"asks":3})", R"({"active":false,"holder":""})"},
        {R"({"active":false,"holder":null})", 200, R"({"ok":true,"asks":3})", R"({"active":false,"holder":""})"},
        {R"({"active":false,"page":null})", 200, R"({"ok":true,"asks":3})", R"({"active":false,"holder":""})"},
        // A holder the command refuses, or one that is no text, is the request's fault.
        {R"({"active":true,"holder":"bad"})", 400, R"({"error":"The page needs an identifier."})", R"({"active":true,"holder":"bad"})"},
        {R"({"active":true,"holder":7})", 400, nullptr, "null"},
        // A claim on the live meeting names its page and carries no holder.
        {R"({"active":false,"page":"tabA","holder":"tabA"})", 200, R"({"ok":true,"asks":3})",
         R"({"active":false,"page":"tabA","where":"browser"})"},
    };
    for (const auto & k : cases) {
        const auto r = c.send(Request{"POST", "/api/session/hold", k.body, false, {}});
        EXPECT_EQ(r.status, k.status) << k.body << " " << r.body;
        if (k.answer) {
            EXPECT_EQ(r.body, k.answer) << k.body;
        }
        EXPECT_EQ(rec.taken().dump(), k.reached) << k.body;
    }
}

}  // namespace
