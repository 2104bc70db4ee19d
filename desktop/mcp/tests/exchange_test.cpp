// Messages at the plain door against tests/fakes/service: local answers,
// the one forward per request, the merge of initialize and tools/list, and
// the answers when the service cannot be reached.
#include <gtest/gtest.h>

#include <unistd.h>

#include "../../twin/tests/closed_port.h"
#include "endpoint_fixture.h"
#include "mcp/exchange.h"
#include "mcp_tools/tools.h"
#include "twin/http/server.h"

namespace {

using mcp_test::batch;
using mcp_test::call_tool;
using mcp_test::kNotification;
using mcp_test::Reply;
using mcp_test::rpc;
using Json = nlohmann::ordered_json;

// The id is null because no id can be read from a body that does not parse. The text is compared
// byte for byte, so it stays compact with its members in key order.
const std::string kParseError = R"({"error":{"code":-32700,"message":"parse error: expected a JSON-RPC message"},"id":null,"jsonrpc":"2.0"})";
// The {} is filled in by collision(). The closing space separates this notice from the service's
// own description.
const char * kCollision = "[This is the meeting service's {} tool. On this MCP server, the unprefixed name is the local tool, which runs on this machine.] ";

// A tool without a name is listed as "<no name>" instead of being skipped, so it shows up in a
// failed comparison and the positions still match.
std::vector<std::string> names(const Json & tools) {
    std::vector<std::string> out;
    for (const auto & t : tools) out.push_back(t.value("name", "<no name>"));
    return out;
}

// Works on a copy of the template. The template must keep its {}: without it find gives npos and
// replace throws.
std::string collision(const std::string & name) {
    std::string s = kCollision;
    return s.replace(s.find("{}"), 2, name);
}

// Json in these tests is the ordered kind, whose objects are equal only when their members come in
// the same order. Expected values are therefore written in key order, the order the endpoint
// answers in.
class Messages : public mcp_test::Endpoint {
protected:
    // The bodies the fake's /mcp received.
    std::vector<std::string> forwarded() {
        std::vector<std::string> out;
        for (const auto & e : fake_.seen("POST", "/mcp")) out.push_back(e["body"]);
        return out;
    }
    // Called right before the post whose forward should get this answer. The body can be one
    // message or an array, to match what was forwarded.
    void script_mcp(int status, const Json & answer) { fake_.script({{"method", "POST"}, {"path", "/mcp"}, {"status", status}, {"json", answer}}); }
};

TEST_F(Messages, ParseErrorsAndRequestsWithNothingToAnswer) {
    // The brackets balance, so this is well-formed JSON and only its depth of 100000 can get it
    // refused.
    std::string deep(100000, '[');
    deep.append(100000, ']');
    struct Case {
        std::string body;
        int status;
        std::string answer;
        std::size_t forwards;  // requests the service received
    } cases[] = {
        {"", 200, kParseError, 0},
        {"  \n", 200, kParseError, 0},
        {"{\"jsonrpc\":", 200, kParseError, 0},
        {deep, 200, kParseError, 0},  // too deep to be a message
        {"[]", 202, "", 0},
        {kNotification, 202, "", 1},
        {batch({kNotification, kNotification}), 202, "", 1},
        // A number is no message: it is answered here and not forwarded.
        {"5", 200, R"({"error":{"code":-32600,"message":"Invalid Request: a message is a JSON object."},"id":null,"jsonrpc":"2.0"})", 0},
    };
    for (const auto & c : cases) {
        // The log is emptied for each case, so the count below belongs to this body alone.
        fake_.clear_log();
        const Reply r = post(c.body);
        // Forty characters are enough to tell the cases apart; the deep body would print 200000.
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
        EXPECT_EQ(r.body, c.answer) << c.body.substr(0, 40);
        EXPECT_EQ(forwarded().size(), c.forwards) << c.body.substr(0, 40);
    }
}

TEST_F(Messages, EveryInvalidEntryOfABatchGetsItsOwnError) {
    // The id is echoed when the entry has a usable one, as with 3, 4, 6 and 7. It is null when the
    // entry is no object or its id is neither a text nor a number.
    const auto invalid = [](const Json & id, const std::string & why) {
        return Json{{"error", {{"code", -32600}, {"message", "Invalid Request: " + why}}}, {"id", id}, {"jsonrpc", "2.0"}};
    };
    // Eight entries go in and eight answers come out in the same order. The second entry is a
    // batch inside the batch: it counts as one invalid entry with a null id, and the id 2 inside
    // it is not looked at.
    const Reply r = post(batch({"1", batch({rpc(2, "tools/list")}), R"({"jsonrpc":"2.0","id":3,"method":7})",
                                R"({"jsonrpc":"1.0","id":4,"method":"tools/list"})", R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})",
                                R"({"jsonrpc":"2.0","id":6})", R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":"all"})",
                                rpc(8, "ping")}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json(r), (Json::array({invalid(nullptr, "a message is a JSON object."), invalid(nullptr, "a message is a JSON object."),
                                     invalid(3, "a \"method\" is a text."),
                                     invalid(4, "a message carries \"jsonrpc\": \"2.0\"."),
                                     invalid(nullptr, "an \"id\" is a text or a number."),
                                     invalid(6, "a message names a \"method\", or answers with a \"result\" or an \"error\"."),
                                     invalid(7, "\"params\" is an object or an array."),
                                     Json{{"id", 8}, {"jsonrpc", "2.0"}, {"result", Json::object()}}})));
    // Nothing was forwarded: the invalid entries are answered here, and so is the ping.
    EXPECT_TRUE(forwarded().empty());
    // An answer a client sends back is a valid message and still goes to the service.
    post(R"({"jsonrpc":"2.0","id":"s1","result":{}})");
    // The log was not cleared after the batch, so a count of one also confirms that the batch
    // added nothing.
    EXPECT_EQ(forwarded().size(), 1u);
}

TEST_F(Messages, MessagesWhoseTurnComesAfterTheDeadlineAreNotRun) {
    // A request whose time is already up: no tool runs, nothing is forwarded,
    // every request hears why and a notification hears nothing.
    const mcp::Folders folders{vault()};
    // Calling exchange directly lets the test pass the deadline itself. The current time has
    // already been reached when the first message gets its turn, so no waiting is needed.
    const auto out = mcp::exchange(paired(), folders,
                                   batch({call_tool(1, "vault_search", {{"query", "x"}}), call_tool(2, "room_state", Json::object()),
                                          kNotification}),
                                   std::nullopt, mcp::Clock::now());
    ASSERT_TRUE(out.body);
    const Json a = Json::parse(*out.body);
    const std::string late = "The request ran out of time before this message was handled. Send fewer messages at once, or send it again.";
    // One call is for a local tool and the other for the service, yet both get the same -32000
    // error. Three messages give two answers because the notification has no id to answer.
    EXPECT_EQ(a, (Json::array({Json{{"error", {{"code", -32000}, {"message", late}}}, {"id", 1}, {"jsonrpc", "2.0"}},
                               Json{{"error", {{"code", -32000}, {"message", late}}}, {"id", 2}, {"jsonrpc", "2.0"}}})));
    EXPECT_TRUE(forwarded().empty());
}

TEST_F(Messages, ToolListsAreMergedWithCollisionsRenamed) {
    // Two of these names, summarize and vault_search, are also local tools; room_state is not. The
    // last entry has no description, to cover a rename with nothing to put the notice in front of.
    fake_.state({{"tools",
                  Json::array({Json{{"name", "room_state"}, {"description", "Read a room."}, {"inputSchema", {{"type", "object"}}}},
                               Json{{"name", "summarize"}, {"description", "Summaries on the service."}},
                               Json{{"name", "vault_search"}}})}});
    const Reply r = post(rpc(1, "tools/list"));
    ASSERT_EQ(r.status, 200);
    // Compact, members in key order, also inside the service's own tools.
    EXPECT_TRUE(r.body.starts_with(
        R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"description":"Read a room.","inputSchema":{"type":"object"},"name":"room_state"},)"))
        << r.body.substr(0, 200);
    const Json tools = json(r)["result"]["tools"];
    // The service's tools come first in their own order, with service_ added only where a name
    // collides, then the three local ones. Positions 3 to 5 are thus the local definitions checked
    // below. The parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(names(tools), (std::vector<std::string>{"room_state", "service_summarize", "service_vault_search", "vault_search",
                                                      "transcribe_file", "summarize"}));
    EXPECT_EQ(tools[1]["description"], collision("summarize") + "Summaries on the service.");
    // With no description from the service, the notice is the whole text, closing space included.
    EXPECT_EQ(tools[2]["description"], collision("vault_search"));
    // The local definitions, as agents read them.
    const Json & search = tools[3];
    EXPECT_EQ(search["title"], "tavelle.vault_search");
    EXPECT_EQ(search["annotations"], (Json{{"readOnlyHint", true}, {"title", "tavelle.vault_search"}}));
    EXPECT_EQ(search["inputSchema"]["required"], Json::array({"query"}));
    EXPECT_EQ(search["inputSchema"]["additionalProperties"], false);
    EXPECT_EQ(search["inputSchema"]["properties"]["limit"],
              (Json{{"default", 8}, {"description", "how many notes to return, best match first"}, {"maximum", 25},
                    {"minimum", 1}, {"type", "integer"}}));
    // The three literals join into one search text. It pins the formats and limits that agents are
    // told, so a change to either has to be made here too.
    EXPECT_NE(tools[4]["description"].get<std::string>().find(
                  "(wav, aif, aiff, aifc, caf, m4a, m4b, mp4, mp3, aac, flac) that is no larger "
                  "than 256 MB and holds at most 60 minutes of audio."),
              std::string::npos);
    // With no mandatory argument the member is left out altogether; an empty list would fail here.
    EXPECT_FALSE(tools[5]["inputSchema"].contains("required"));
    EXPECT_TRUE(tools[5]["description"].get<std::string>().starts_with("Summarize a block of text"));
}

TEST_F(Messages, InitializeKeepsTheServiceAnswerAndAddsTheLocalInstructions) {
    // The full text is taken from the program, so only its opening words are fixed in this test.
    const std::string local = mcp_tools::instructions();
    ASSERT_TRUE(local.starts_with("The Tavelle Ossler provides Tavelle's meeting tools and three tools"));
    const std::string init = rpc(1, "initialize", {{"protocolVersion", "2025-03-26"}});

    Json a = json(post(init));
    EXPECT_EQ(a["result"]["protocolVersion"], "2025-03-26");
    EXPECT_EQ(a["result"]["serverInfo"]["name"], "fake-tavelle");
    // Without a script the fake's answer adds no instructions of its own, so the local text stands
    // alone, with no blank line before it.
    EXPECT_EQ(a["result"]["instructions"], local);

    script_mcp(200, {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"instructions", "Service words."}, {"protocolVersion", "2025-11-25"}}}});
    a = json(post(init));
    // The service's words come first, then a blank line, then the local text.
    EXPECT_EQ(a["result"]["instructions"], "Service words.\n\n" + local);
    // The client asked for 2025-03-26, but the version in the service's answer is the one passed
    // on.
    EXPECT_EQ(a["result"]["protocolVersion"], "2025-11-25");

    // An answer without a result is replaced by the local one.
    script_mcp(200, {{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32603}, {"message", "down"}}}});
    const Reply r = post(init);
    EXPECT_EQ(r.status, 200);
    // Nothing of the service's error reaches the client, neither its code nor its message. The
    // local answer repeats the version the client asked for and offers tools as its only
    // capability.
    EXPECT_EQ(json(r),
              (Json{{"id", 1},
                    {"jsonrpc", "2.0"},
                    {"result", {{"capabilities", {{"tools", Json::object()}}},
                                {"instructions", local},
                                {"protocolVersion", "2025-03-26"},
                                {"serverInfo", {{"name", "tavelle-ossler"}, {"title", "Tavelle Ossler"}, {"version", "0.3.0"}}}}}}));
}

TEST_F(Messages, LocalToolsRunHereAndEverythingElseGoesInOneForward) {
    // Ids 1 and 4 name a local tool and are answered here, the second one even though it has no
    // arguments. Ids 2 and 3 and the notification are left for the service.
    const Reply r = post(batch({call_tool(1, "vault_search", {{"query", "budget"}}),
                                call_tool(2, "service_vault_search", {{"query", "budget"}}),
                                call_tool(3, "service_room_state", Json::object()), kNotification,
                                rpc(4, "tools/call", {{"name", "vault_search"}})}));
    EXPECT_EQ(r.status, 200);
    const Json answers = json(r);
    // Five messages give four answers, since the notification gets none. The check is fatal
    // because the lines below index into the array.
    ASSERT_EQ(answers.size(), 4u) << r.body;
    // The local search (an empty vault), in the batch's order.
    EXPECT_EQ(answers[0]["id"], 1);
    EXPECT_EQ(answers[0]["result"]["structuredContent"]["count"], 0);
    EXPECT_EQ(answers[0]["result"]["structuredContent"]["vaults"], Json::array({vault().string()}));
    // The fake repeats the name it received, so this text shows that service_vault_search arrived
    // there as vault_search.
    EXPECT_EQ(answers[1]["result"]["content"][0]["text"], "Unknown tool: vault_search");
    // No local tool is called room_state, so service_room_state is not one of the renamed names
    // and its prefix stays.
    EXPECT_EQ(answers[2]["result"]["content"][0]["text"], "Unknown tool: service_room_state");
    // A missing argument is reported as the tool's result text, not as a JSON-RPC error.
    EXPECT_EQ(answers[3]["result"]["content"][0]["text"],
              "vault_search requires a \"query\" with the words that must appear in the note.");
    // One forward: the prefixed local name without its prefix, any other name unchanged.
    const auto sent = forwarded();
    ASSERT_EQ(sent.size(), 1u);
    const Json out = Json::parse(sent[0]);
    // The forward holds ids 2 and 3 and the notification in the order they were sent; the two
    // local calls are left out.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]["params"]["name"], "vault_search");
    EXPECT_EQ(out[1]["params"]["name"], "service_room_state");
    EXPECT_EQ(out[2], Json::parse(kNotification));
}

TEST_F(Messages, TheServiceStatusAndAnswersAsTheyCame) {
    const std::string call = call_tool(3, "room_state", Json::object());
    // Alone, the service's status and answer pass through (members in key order).
    script_mcp(500, {{"jsonrpc", "2.0"}, {"id", 3}, {"error", {{"message", "broken"}, {"code", -32603}}}});
    Reply r = post(call);
    EXPECT_EQ(r.status, 500);
    // The script gave message before code and the answer has them the other way round, so the body
    // is written anew, not copied.
    EXPECT_EQ(r.body, R"({"error":{"code":-32603,"message":"broken"},"id":3,"jsonrpc":"2.0"})");
    // Beside a local answer the status is 200.
    script_mcp(500, Json::array({Json{{"jsonrpc", "2.0"}, {"id", 3}, {"error", {{"code", -32603}, {"message", "broken"}}}}}));
    // The search has no query, so its answer is only a complaint, but that still counts as a local
    // answer. The service's 500 then cannot stand for the whole batch and appears only in its own
    // entry.
    r = post(batch({call_tool(1, "vault_search", Json::object()), call}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json(r).size(), 2u);
    // An answer that is not JSON is passed on as it is; the local answers are dropped.
    fake_.script({{"method", "POST"}, {"path", "/mcp"}, {"status", 502}, {"text", "Bad gateway"}});
    // The same batch as before, but raw text cannot be merged into a JSON array, so the service's
    // status and body replace everything.
    r = post(batch({call_tool(1, "vault_search", Json::object()), call}));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body, "Bad gateway");
    // Ids match by JSON equality: the text "3" is not the number 3.
    script_mcp(200, {{"jsonrpc", "2.0"}, {"id", "3"}, {"result", Json::object()}});
    r = post(call);
    // The answer for "3" belongs to no request in this exchange and is dropped. That leaves
    // nothing to send, which gives 202 with the same meaning as for a notification.
    EXPECT_EQ(r.status, 202);
    // A one-message batch goes and comes back as a batch; the message alone as itself.
    fake_.clear_log();
    // The forward has the shape the client used, so the fake answers a batch of one with an array.
    // Unwrapping it on either leg would break this.
    r = post(batch({call}));
    EXPECT_TRUE(json(r).is_array()) << r.body;
    r = post(call);
    EXPECT_TRUE(json(r).is_object()) << r.body;
    // Forwarded compactly, members in key order.
    const std::string sorted = nlohmann::json::parse(call).dump();
    EXPECT_EQ(forwarded(), (std::vector<std::string>{batch({sorted}), sorted}));
}

TEST_F(Messages, InitializeAndToolListsAreAnsweredWhenTheServiceGivesNoAnswer) {
    // An unpaired forward refused with a bare 401, or an answer for other ids:
    // a client waits for these two, so they are answered here.
    struct Case {
        const char * what;
        Json script;
    };
    const std::vector<Case> cases{
        {"bare 401", {{"method", "POST"}, {"path", "/mcp"}, {"status", 401}, {"text", ""}}},
        {"other ids", {{"method", "POST"}, {"path", "/mcp"}, {"status", 200},
                       {"json", Json::array({Json{{"jsonrpc", "2.0"}, {"id", 99}, {"result", Json::object()}}})}}},
    };
    for (const auto & c : cases) {
        fake_.script(c.script);
        // Two of these requests can be answered locally. The third, room_state, can be answered
        // only by the service.
        const Reply r = post(batch({rpc(1, "initialize", {{"protocolVersion", "2025-03-26"}}), rpc(2, "tools/list"),
                                    call_tool(3, "room_state", Json::object())}));
        EXPECT_EQ(r.status, 200) << c.what;
        const Json a = json(r);
        // Three requests give two answers: the service was reached but said nothing for id 3, and
        // no error is made up for it. Compare the unreachable service below, where such a call
        // does get an error.
        ASSERT_EQ(a.size(), 2u) << c.what << ": " << r.body;
        EXPECT_EQ(a[0]["id"], 1) << c.what;
        EXPECT_EQ(a[0]["result"]["protocolVersion"], "2025-03-26") << c.what;
        const std::string init = a[0]["result"]["instructions"];
        // The text is cut after "HTTP " because the status that follows differs between the cases,
        // 401 and 200.
        EXPECT_NE(init.find("the meeting service sent no answer (HTTP "), std::string::npos) << c.what << ": " << init;
        EXPECT_EQ(a[1]["id"], 2) << c.what;
        // With no list from the service there are no collisions, so the local tools appear alone
        // under their plain names.
        EXPECT_EQ(names(a[1]["result"]["tools"]), (std::vector<std::string>{"vault_search", "transcribe_file", "summarize"}))
            << c.what;
    }
}

TEST_F(Messages, AForwardCarriesTheGrantOfThePairing) {
    pair("pairing-1");
    const Reply r = post(batch({rpc(1, "tools/list"), call_tool(2, "room_state", Json::object())}));
    EXPECT_EQ(r.status, 200);
    const auto seen = fake_.seen("POST", "/mcp");
    // Both messages travel in one request, so one authorization header covers them.
    ASSERT_EQ(seen.size(), 1u);
    const auto grants = fake_.grants();
    ASSERT_EQ(grants.size(), 1u);
    // The expected token is read from the fake's own record of grants, so the test does not depend
    // on its value.
    EXPECT_EQ(seen[0]["authorization"], "Bearer " + grants[0]["token"].get<std::string>());
}

// The meeting service at an address where nothing listens.
class Unreachable : public mcp_test::Endpoint {
protected:
    // SetUp calls this while launching, after the object is fully built, so the override takes
    // effect. Only the service address changes.
    std::string service() override {
        return "http://127.0.0.1:" + std::to_string(ossler_test::closed_port());
    }
};

TEST_F(Unreachable, OnlyTheLocalToolsAreServed) {
    const Reply r = post(batch({rpc(1, "initialize", {{"protocolVersion", "2024-11-05"}}), rpc(2, "tools/list"),
                                call_tool(3, "room_state", Json::object()), kNotification,
                                call_tool(4, "vault_search", Json::object())}));
    EXPECT_EQ(r.status, 200);
    const Json a = json(r);
    // The notification is the one message of the five without an answer. Unlike a service that
    // answers with nothing usable, an unreachable one leaves no request open.
    ASSERT_EQ(a.size(), 4u) << r.body;
    const std::string init = a[0]["result"]["instructions"];
    const std::string head = mcp_tools::instructions() + "\n\nRight now the meeting service is not reachable (";
    // This has to be fatal: the cut below assumes that init begins with head, and a shorter text
    // would make substr throw or the length wrap around.
    ASSERT_TRUE(init.starts_with(head)) << init;
    EXPECT_TRUE(init.ends_with("), so only the local tools are served.")) << init;
    // 38 is the length of the closing text checked just above, from its bracket to the full stop.
    // What remains between head and that ending is the reason for the failure, which varies and so
    // cannot be written out here.
    const std::string failure = init.substr(head.size(), init.size() - head.size() - 38);
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(a[0]["result"]["protocolVersion"], "2024-11-05");
    EXPECT_EQ(a[0]["result"]["serverInfo"]["name"], "tavelle-ossler");
    EXPECT_EQ(names(a[1]["result"]["tools"]), (std::vector<std::string>{"vault_search", "transcribe_file", "summarize"}));
    // The failed call gives the same reason as the instructions, so the text cut out above is
    // reused for the comparison.
    EXPECT_EQ(a[2], (Json{{"error", {{"code", -32000}, {"message", "could not reach the meeting service: " + failure}}},
                          {"id", 3},
                          {"jsonrpc", "2.0"}}));
    EXPECT_EQ(a[3]["id"], 4);
    // A version that is not supported gets the default; a lone notification gets nothing.
    EXPECT_EQ(json(post(rpc(5, "initialize", {{"protocolVersion", "1999-01-01"}})))["result"]["protocolVersion"], "2025-06-18");
    // Without params no version is asked for, and the result is the same default as for an unknown
    // one. By contrast, 2024-11-05 above was accepted and echoed.
    EXPECT_EQ(json(post(rpc(6, "initialize")))["result"]["protocolVersion"], "2025-06-18");
    // The failed forward is not reported, because a notification has no id that an error could
    // refer to.
    EXPECT_EQ(post(kNotification).status, 202);
    // A keep-alive never depends on the service.
    const Reply ping = post(rpc(7, "ping"));
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.body, R"({"id":7,"jsonrpc":"2.0","result":{}})");
}

}  // namespace
