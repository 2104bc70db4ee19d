/*
 * Runs calls to the meeting service against the fake service of the Link fixture and checks what
 * the caller gets back and what becomes of the grant. A call first needs a grant, minted on first
 * use and then reused; its answer is then read either as a value or as a DoorError whose kind says
 * whether the service refused, could not be understood, or was not to be asked. A refusal that
 * names the grant also changes shared state: an expired grant is dropped and can be minted again,
 * an ended one marks access as revoked. Many tests therefore obtain a grant first and only then
 * change its state at the fake.
 */
#include <gtest/gtest.h>

#include "link_fixture.h"
#include "deployment/deployment.h"
#include "mcp/calls.h"
#include "mcp/grants.h"
#include "mcp/trust.h"

namespace {

using namespace std::chrono_literals;
using mcp::DoorError;
using mcp::GrantLifecycle;

constexpr const char * kRefused = "The meeting service refused the Ossler's MCP grant. The request was not replayed.";

// Each test starts paired with the token pairing-1 and with both addresses at the fake. No grant
// exists yet, so the first call of a test mints one, which the counts of POST /api/grants rely on.
class Calls : public ossler_test::Link {
protected:
    void SetUp() override {
        Link::SetUp();
        launch_at_fake();
        pair("pairing-1");
    }
    // Sends the same argument for every tool, room r1; ToolAnswersAndToolErrors compares the sent
    // body with exactly that. The pairing is read again at each call, and the deadline counts from
    // the call.
    std::variant<nlohmann::ordered_json, DoorError> tool(const std::string & name) {
        return mcp::call_tool_within(paired(), name, {{"room", "r1"}}, mcp::Clock::now() + 10s);
    }
    // Gives a text for either outcome. An unexpected success becomes "answered <json>", so a
    // comparison with an error message fails and shows the value, where std::get<DoorError> would
    // throw.
    static std::string error_of(const std::variant<nlohmann::ordered_json, DoorError> & r) {
        if (auto * e = std::get_if<DoorError>(&r)) return e->message;
        return "answered " + std::get<0>(r).dump();
    }
};

// Needs no fixture, since grant_lifecycle works on the text alone. Expired and Ended must stay
// apart: the first lets the next call mint again, the second blocks minting.
TEST(Lifecycle, RefusalsAreReadFromEveryForm) {
    // The near misses matter as much as the hits. "  join_room failed: This grant has expired.  "
    // counts in spite of its spaces and the prefix before the colon, while "xThis grant has
    // expired." does not, nor does the right sentence in a result whose isError is false. In a
    // batch one refusing entry is enough, and text that is not JSON is no refusal.
    const std::vector<std::pair<std::string, GrantLifecycle>> cases{
        {R"({"error": "auth", "grant": "expired"})", GrantLifecycle::Expired},
        {R"({"error": "auth", "grant": "gone"})", GrantLifecycle::Ended},
        {R"({"error": "auth", "grant": "opened"})", GrantLifecycle::Ended},
        {R"({"error": "auth", "grant": "unknown"})", GrantLifecycle::Ended},
        {R"({"error": "auth", "grant": "revoked"})", GrantLifecycle::Ended},
        {R"({"error": "auth", "grant": "other"})", GrantLifecycle::NoRefusal},
        {R"({"error": "nope", "grant": "expired"})", GrantLifecycle::NoRefusal},
        {R"({"error": {"code": 1}, "grant": "expired"})", GrantLifecycle::NoRefusal},
        {R"({"result": {"isError": true, "structuredContent": {"error": "auth", "grant": "opened"}}})", GrantLifecycle::Ended},
        {R"({"result": {"isError": true, "content": [{"text": "  join_room failed: This grant has expired.  "}]}})", GrantLifecycle::Expired},
        {R"({"result": {"isError": true, "content": [{"text": "x"}, {"text": "This grant is revoked."}]}})", GrantLifecycle::Ended},
        {R"({"result": {"isError": true, "content": [{"text": "Note: This grant ended because the gathering was deleted."}]}})", GrantLifecycle::Ended},
        {R"({"result": {"isError": true, "content": [{"text": "This grant ended when the gathering opened."}]}})", GrantLifecycle::Ended},
        {R"({"result": {"isError": true, "content": [{"text": "This grant does not exist"}]}})", GrantLifecycle::NoRefusal},
        {R"({"result": {"isError": true, "content": [{"text": "xThis grant has expired."}]}})", GrantLifecycle::NoRefusal},
        {R"({"result": {"isError": false, "content": [{"text": "This grant has expired."}]}})", GrantLifecycle::NoRefusal},
        {R"([{"result": {}}, {"error": "auth", "grant": "expired"}])", GrantLifecycle::Expired},
        {"not json", GrantLifecycle::NoRefusal},
        {"", GrantLifecycle::NoRefusal},
    };
    for (const auto & [text, want] : cases) EXPECT_EQ(mcp::grant_lifecycle(text), want) << text;
}

// A status such as 404 is an answer and not a failure of the call: the Result holds it, and the
// caller has to look at the status itself.
TEST_F(Calls, ARestCallReturnsAnyStatusWithItsBody) {
    // Without a body the call goes out as GET, with one as POST. A 204 has nothing to parse, so
    // its body reads as null.
    auto none = mcp::core_call(paired(), "/api/me/assistant/jobs/next?agents=claude-code", std::nullopt);
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->status, 204);
    EXPECT_TRUE(none->body.is_null());
    auto missing = mcp::core_call(paired(), "/api/me/other", std::nullopt);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, (nlohmann::ordered_json{{"detail", "Not found."}}));
    auto posted = mcp::core_call(paired(), "/api/me/assistant/jobs/j1", nlohmann::ordered_json{{"answer", "hi"}});
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 200);
    const auto seen = fake_.seen("POST", "/api/me/assistant/jobs/j1");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["body"], R"({"answer":"hi"})");
    // The service is shown the token of the minted grant, never the pairing token.
    EXPECT_EQ(seen[0]["authorization"], "Bearer " + fake_.grants()[0]["token"].get<std::string>());
    // The fake records path and query apart, so the lookup names the path without
    // "?agents=claude-code".
    EXPECT_EQ(fake_.seen("GET", "/api/me/assistant/jobs/next")[0]["query"], "agents=claude-code");
    // Unpaired: nothing is sent.
    EXPECT_EQ(mcp::core_call({fake_.base(), "", ""}, "/api/me/x", std::nullopt).error(), "This Ossler is not paired with an account.");
}

TEST_F(Calls, AnExpiredGrantIsDroppedAndTheNextCallMintsAgain) {
    ASSERT_TRUE(mcp::core_call(paired(), "/api/me/assistant/jobs/next", std::nullopt));
    // Changes the grant at the fake only. The program still holds it as good, sends it with the
    // next call and learns of the expiry from the 401.
    fake_.mark("all", "expired");
    auto refused = mcp::core_call(paired(), "/api/me/assistant/jobs/next", std::nullopt);
    ASSERT_TRUE(refused) << refused.error();
    // The refusal reaches the caller as an ordinary answer with status 401; the call is not
    // repeated behind its back with a new grant.
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body, (nlohmann::ordered_json{{"error", "auth"}, {"grant", "expired"}}));
    EXPECT_FALSE(mcp::current_grant(paired()));
    // Expiry must not set the revoked mark, or the call below could not mint.
    EXPECT_FALSE(mcp::access_was_revoked(paired()));
    auto again = mcp::core_call(paired(), "/api/me/assistant/jobs/next", std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 204);
    // One mint for the first call and one after the expiry; the refused call itself minted
    // nothing.
    EXPECT_EQ(count("POST", "/api/grants"), 2u);
}

TEST_F(Calls, ABare401DropsTheGrantWithoutReplaying) {
    // Gets a grant first, so that the 401 below has one to drop.
    ASSERT_TRUE(mcp::core_call(paired(), "/api/me/assistant/jobs/next", std::nullopt));
    // An empty body gives no reason for the 401. Unlike the structured refusal of an expired
    // grant, which is returned with its status, this one becomes an error.
    fake_.script({{"method", "GET"}, {"path", "/api/me/x"}, {"status", 401}, {"text", ""}});
    EXPECT_EQ(mcp::core_call(paired(), "/api/me/x", std::nullopt).error(), kRefused);
    // A single request at the fake proves that the call was not sent again, which matters for
    // calls that change something.
    EXPECT_EQ(count("GET", "/api/me/x"), 1u);
    EXPECT_FALSE(mcp::current_grant(paired()));
}

TEST_F(Calls, ARevokedGrantMarksAccessRevoked) {
    // Makes the fake word its refusals as the text of a tool result, so the revocation has to be
    // recognised from the sentence alone.
    fake_.state({{"refusal", "toolText"}, {"toolResults", {{"room_state", {{"structuredContent", {{"ok", true}}}}}}}});
    ASSERT_EQ(std::get<0>(tool("room_state")), (nlohmann::ordered_json{{"ok", true}}));
    fake_.mark("all", "revoked");
    auto r = tool("room_state");
    ASSERT_TRUE(std::holds_alternative<DoorError>(r));
    const auto & e = std::get<DoorError>(r);
    // The service itself answered this call, hence Tool. The next call is stopped by the mark the
    // refusal left, hence Denied.
    EXPECT_EQ(e.kind, DoorError::Kind::Tool);
    EXPECT_EQ(e.message, "The call was refused: This grant is revoked.");
    EXPECT_TRUE(mcp::access_was_revoked(paired()));
    EXPECT_FALSE(mcp::current_grant(paired()));
    // From now on nothing is minted and calls are denied.
    auto denied = tool("room_state");
    ASSERT_TRUE(std::holds_alternative<DoorError>(denied));
    EXPECT_EQ(std::get<DoorError>(denied).kind, DoorError::Kind::Denied);
    EXPECT_EQ(std::get<DoorError>(denied).message, mcp::kRevokedAccess);
    // Still the one mint from the first call: the revoked mark is checked before a new grant is
    // asked for.
    EXPECT_EQ(count("POST", "/api/grants"), 1u);
}

TEST_F(Calls, AStructuredRefusalOfAnOpenedGatheringEndsTheGrant) {
    fake_.state({{"refusal", "toolStructured"}});
    // The mark below changes grants that exist at the fake, so one has to be minted before it.
    ASSERT_TRUE(mcp::grant_held(paired(), mcp::Clock::now() + 5s));
    fake_.mark("all", "opened");
    auto r = tool("join_room");
    ASSERT_TRUE(std::holds_alternative<DoorError>(r));
    EXPECT_EQ(std::get<DoorError>(r).kind, DoorError::Kind::Tool);
    EXPECT_EQ(std::get<DoorError>(r).code, "auth");
    // "opened" counts as Ended just as "revoked" does, so it sets the same mark, although nobody
    // withdrew the access by hand.
    EXPECT_TRUE(mcp::access_was_revoked(paired()));
}

// Two requests can be under way with the same grant, and both answers then report its end. A
// refusal is therefore read together with the grant that was sent, and it may only touch the held
// grant if that is the same one.
TEST_F(Calls, TwoAnswersForOneExpiredGrantDropItOnce) {
    auto first = mcp::grant_held(paired(), mcp::Clock::now() + 5s);
    ASSERT_TRUE(first && *first);
    const std::string expired = R"({"error": "auth", "grant": "expired"})";
    EXPECT_FALSE(mcp::read_refusal(paired(), 401, expired, **first));
    auto second = mcp::grant_held(paired(), mcp::Clock::now() + 5s);
    ASSERT_TRUE(second && *second);
    EXPECT_NE((*second)->token, (*first)->token);
    // The late answer for the old grant leaves the new one alone, also when
    // it says the grant ended.
    EXPECT_FALSE(mcp::read_refusal(paired(), 401, expired, **first));
    EXPECT_EQ(mcp::current_grant(paired())->token, (*second)->token);
    // Were the grant not compared, this late answer would mark the whole pairing revoked and block
    // the fresh grant too.
    EXPECT_FALSE(mcp::read_refusal(paired(), 401, R"({"error": "auth", "grant": "revoked"})", **first));
    EXPECT_EQ(mcp::current_grant(paired())->token, (*second)->token);
    EXPECT_FALSE(mcp::access_was_revoked(paired()));
}

TEST_F(Calls, ForwardingSendsTheMessageUnchanged) {
    // Two requests and one notification, so the answer below has two entries, for the ids 1 and
    // "b".
    const std::string batch =
        R"([{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}},{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":"b","method":"tools/list"}])";
    fake_.state({{"tools", {{{"name", "join_room"}}}}});
    auto r = mcp::proxy_within(paired(), batch, mcp::Clock::now() + 10s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body,
              R"([{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"fake-tavelle","version":"1.0"}}},{"jsonrpc":"2.0","id":"b","result":{"tools":[{"name":"join_room"}]}}])");
    const auto seen = fake_.seen("POST", "/mcp");
    ASSERT_EQ(seen.size(), 1u);
    // Compared as text: the message is passed on byte for byte, with its own key order, and not
    // parsed and written out again.
    EXPECT_EQ(seen[0]["body"], batch);
    EXPECT_EQ(seen[0]["contentType"], "application/json");
    // Unpaired: forwarded without a grant.
    auto bare = mcp::proxy_within({fake_.base(), "", ""}, R"({"jsonrpc":"2.0","method":"notifications/x"})", mcp::Clock::now() + 10s);
    ASSERT_TRUE(bare);
    // A lone notification has nothing to answer, so the status is 202.
    EXPECT_EQ(bare->status, 202);
    EXPECT_TRUE(fake_.seen("POST", "/mcp")[1]["authorization"].is_null());
}

TEST_F(Calls, ASlowServiceIsCutAtTheDeadline) {
    // With the grant already held, the 1.5 s below are spent on the forward alone and not on
    // minting.
    ASSERT_TRUE(mcp::grant_held(paired(), mcp::Clock::now() + 5s));
    // The delay of 2.5 s lies beyond the deadline of 1.5 s, so the wait is cut before the fake
    // answers.
    fake_.script({{"method", "POST"}, {"path", "/mcp"}, {"status", 200}, {"delayMs", 2500}, {"json", nullptr}});
    auto r = mcp::proxy_within(paired(), "{}", mcp::Clock::now() + 1500ms);
    ASSERT_FALSE(r);
    // The message counts whole seconds, rounded down: 1500 ms reads as 1.
    EXPECT_EQ(r.error(), "The meeting service did not answer within 1 seconds.");
    // A deadline that has already passed has its own message, since there was no time to wait for
    // the service.
    EXPECT_EQ(mcp::proxy_within(paired(), "{}", mcp::Clock::now() - 1s).error(), mcp::kTooLate);
}

TEST_F(Calls, ToolAnswersAndToolErrors) {
    // One tool name for each form of answer; the tool called picks the form.
    fake_.state(nlohmann::ordered_json::parse(R"({"toolResults": {
        "plain": {"content": [{"type": "text", "text": "just words"}]},
        "json_text": {"content": [{"type": "text", "text": "{\"a\": 1}"}]},
        "structured": {"structuredContent": [1, 2], "content": [{"type": "text", "text": "ignored"}]},
        "detailed": {"isError": true, "structuredContent": {"detail": "No room.", "error": "not_found", "status": "gone"}},
        "worded": {"isError": true, "content": [{"type": "text", "text": "Room is full"}]},
        "silent": {"isError": true},
        "rpc": {"rpcError": {"code": -32000, "message": "Busy."}}}})"));
    // Text that is not JSON yields null, not the words themselves. A caller that needs them does
    // not get them this way.
    EXPECT_TRUE(std::get<0>(tool("plain")).is_null());
    EXPECT_EQ(std::get<0>(tool("json_text")), (nlohmann::ordered_json{{"a", 1}}));
    // structuredContent goes before the text, and it need not be an object.
    EXPECT_EQ(std::get<0>(tool("structured")), nlohmann::ordered_json::array({1, 2}));
    // With structured content the message comes from "detail", while "error" and "status" are kept
    // as code and status for the caller to decide on.
    auto detailed = std::get<DoorError>(tool("detailed"));
    EXPECT_EQ(detailed.kind, DoorError::Kind::Tool);
    EXPECT_EQ(detailed.message, "No room.");
    EXPECT_EQ(detailed.code, "not_found");
    EXPECT_EQ(detailed.status, "gone");
    EXPECT_EQ(error_of(tool("worded")), "Room is full");
    EXPECT_EQ(error_of(tool("silent")), "The meeting service refused the call.");
    auto rpc = std::get<DoorError>(tool("rpc"));
    EXPECT_EQ(rpc.message, "Busy.");
    // The numeric code of a JSON-RPC error, here -32000, is not carried over; code is for the
    // service's own words such as "not_found".
    EXPECT_FALSE(rpc.code);
    const auto sent = fake_.seen("POST", "/mcp")[0]["body"].get<std::string>();
    // The first POST to /mcp is the call of "plain". The message is compact with its keys sorted
    // at every level, so the whole text can be compared.
    EXPECT_EQ(sent, R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"room":"r1"},"name":"plain"}})");
    fake_.script({{"method", "POST"}, {"path", "/mcp"}, {"status", 502}, {"text", "<html>bad gateway</html>"}});
    auto bad = std::get<DoorError>(tool("plain"));
    EXPECT_EQ(bad.kind, DoorError::Kind::Unreachable);
    EXPECT_EQ(bad.message, "The meeting service sent an answer that is not JSON.");
}

// A body that answers no call (a server's or a gateway's own error in JSON,
// an error without its message) is no result of the tool.
TEST_F(Calls, AnAnswerWithoutAResultIsNoSuccess) {
    struct Row {
        int status;
        const char * body;
        DoorError::Kind kind;
        std::string message;
    };
    // What decides is the presence of an "error" member, not the HTTP status: 500 with {"error":
    // "internal"} is a refusal by the service (Tool), while 503 with only a "detail" answers no
    // call (Unreachable) and the message names the status. An empty batch answer counts as no
    // answer even with status 200.
    const Row rows[] = {
        {503, R"({"detail": "Service Unavailable"})", DoorError::Kind::Unreachable,
         "The meeting service sent no answer to the call (HTTP 503)."},
        {500, R"({"error": "internal"})", DoorError::Kind::Tool, "The meeting service refused the call."},
        {200, R"({"jsonrpc": "2.0", "id": 1})", DoorError::Kind::Unreachable,
         "The meeting service sent no answer to the call (HTTP 200)."},
        {200, R"({"jsonrpc": "2.0", "id": 1, "error": {"code": -32603}})", DoorError::Kind::Tool,
         "The meeting service refused the call."},
        {200, "[]", DoorError::Kind::Unreachable, "The meeting service sent no answer to the call (HTTP 200)."},
    };
    for (const auto & r : rows) {
        fake_.script({{"method", "POST"}, {"path", "/mcp"}, {"status", r.status}, {"text", r.body}});
        const auto got = tool("plain");
        ASSERT_TRUE(std::holds_alternative<DoorError>(got)) << r.body << ": " << error_of(got);
        EXPECT_EQ(std::get<DoorError>(got).kind, r.kind) << r.body;
        EXPECT_EQ(std::get<DoorError>(got).message, r.message) << r.body;
    }
}

// A value nested deeper than any answer of the service is read as no JSON:
// copying or writing one out again (as the desk does with a job, and a
// caller with a tool's value) would overrun the stack.
TEST_F(Calls, AnswersNestedTooDeepAreTakenAsNoJson) {
    // Valid JSON, 300000 arrays deep, so only its depth can be the reason to turn it down.
    const std::string deep = std::string(300000, '[') + std::string(300000, ']');
    // Here the nesting is part of the answer itself, so the whole answer is taken as not JSON. In
    // text_answer it sits inside a string: the answer parses, and only the attempt to read that
    // text as a value is given up.
    const std::string rpc_answer = R"({"id":1,"jsonrpc":"2.0","result":{"structuredContent":)" + deep + "}}";
    const std::string text_answer = R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"type":"text","text":")" + deep + R"("}]}})";
    for (const auto & answer : {rpc_answer, text_answer}) {
        fake_.script({{"method", "POST"}, {"path", "/mcp"}, {"status", 200}, {"text", answer}});
        const auto got = tool("plain");
        const auto copy = got;  // what a caller does with it
        if (answer == rpc_answer) {
            ASSERT_TRUE(std::holds_alternative<DoorError>(copy));
            EXPECT_EQ(std::get<DoorError>(copy).message, "The meeting service sent an answer that is not JSON.");
        } else {
            // The text of a plain tool answer that is no JSON has no value.
            ASSERT_FALSE(std::holds_alternative<DoorError>(copy)) << error_of(copy);
            EXPECT_TRUE(std::get<0>(copy).is_null());
        }
    }
    fake_.script({{"method", "GET"}, {"path", "/api/me/assistant/jobs/next"}, {"status", 200}, {"text", R"({"job":)" + deep + "}"}});
    const auto job = mcp::core_call(paired(), "/api/me/assistant/jobs/next", std::nullopt);
    ASSERT_TRUE(job) << job.error();
    const auto body = job->body;  // what the desk does with the job
    // The status survives although the body was given up, so a caller can meet a 200 with a null
    // body and must check for it.
    EXPECT_EQ(job->status, 200);
    EXPECT_TRUE(body.is_null());
}

TEST_F(Calls, AnUntrustedServiceIsDeniedAndAnUnreachableOneIsNot) {
    auto untrusted = mcp::call_tool_at("https://elsewhere.example", "room_state", nlohmann::ordered_json::object());
    ASSERT_TRUE(std::holds_alternative<DoorError>(untrusted));
    // Denied means that the address is not approved for the account; an approved address that
    // fails to answer is Unreachable, as below.
    EXPECT_EQ(std::get<DoorError>(untrusted).kind, DoorError::Kind::Denied);
    // Trusted (approved), but nothing listens there.
    ASSERT_TRUE(trust::approve("http://127.0.0.1:9"));
    auto closed = mcp::call_tool_at("http://127.0.0.1:9", "room_state", nlohmann::ordered_json::object());
    ASSERT_TRUE(std::holds_alternative<DoorError>(closed));
    EXPECT_EQ(std::get<DoorError>(closed).kind, DoorError::Kind::Unreachable);
    // Only checked for being there, as the wording of a failed connection is not fixed by this
    // test.
    EXPECT_FALSE(std::get<DoorError>(closed).message.empty());
}

}  // namespace

namespace {

// The account web app is the fake and announces itself as the service; the
// pairing names no service, so each call finds its service in the record.
class CallsByRecord : public ossler_test::Link {
protected:
    void SetUp() override {
        Link::SetUp();
        // Unlike launch_at_fake in the fixture above, this passes no service address, so the
        // service has to be looked up.
        launch(fake_.base(), std::nullopt);
        pair("pairing-1");
    }
};

TEST_F(CallsByRecord, ARestCallGoesToTheServiceThatMintedItsGrant) {
    // Nothing is cached yet: the record is first read while the grant is got.
    ASSERT_EQ(deployment::cached(fake_.base()).kind, deployment::Cached::Kind::Nothing);
    // While nothing is cached, service_url answers the built-in fallback. The address for the
    // request must therefore be settled after the grant is got, or the call would carry this grant
    // to another service.
    auto got = mcp::core_call(paired(), "/api/me/assistant/jobs/next?agents=codex", std::nullopt);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 204);
    ASSERT_EQ(fake_.grants().size(), 1u);
    const auto seen = fake_.seen("GET", "/api/me/assistant/jobs/next");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["authorization"], "Bearer " + fake_.grants()[0]["token"].get<std::string>());
}

}  // namespace
