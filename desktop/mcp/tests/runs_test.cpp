// Run doors: a registered run reaches only its tools, its service and, in a
// room, its session, its admission and its asker; an ended run's door
// answers "This run has ended.".
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "../../twin/tests/closed_port.h"
#include "endpoint_fixture.h"
#include "mcp/grants.h"
#include "mcp/runs.h"
#include "mcp/asker.h"
#include "twin/http/server.h"

namespace {

using mcp_test::batch;
using mcp_test::call_tool;
using mcp_test::kNotification;
using mcp_test::Reply;
using mcp_test::rpc;
using Json = nlohmann::ordered_json;

// 32 hexadecimal digits, the same form new_run_id gives. With the colon that follows it in command
// ids it takes up 33 characters.
const std::string kRun = "0123456789abcdef0123456789abcdef";

// A refused tool call is a successful JSON-RPC answer whose result has isError set, not a JSON-RPC
// error. The members stand in alphabetical order because tests compare the whole body as text. The
// text goes in unescaped, so it must hold no quotes or backslashes.
std::string refusal_result(int id, const std::string & text) {
    return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + text +
           R"(","type":"text"}],"isError":true}})";
}

// For answers already known to be refusals: on a constant value nlohmann's operator[] does not
// create a missing member, so the whole path has to be there.
std::string refusal_text(const Json & answer) { return answer["result"]["content"][0]["text"]; }

// Keeps the order of the list, so a comparison also fixes where local tools are placed.
std::vector<std::string> names(const Json & tools) {
    std::vector<std::string> out;
    for (const auto & t : tools) out.push_back(t["name"]);
    return out;
}

// A room as the service shows it: the asker "h1" and the agent "a1" of the same user.
Json participants(const Json & asker) {
    // The checks of the asker compare userSubrole of the two entries, so tests vary "h1" against
    // this fixed "a1".
    return Json{{"h1", asker}, {"a1", {{"kind", "agent"}, {"userSubrole", "u1"}}}};
}
// Passes both checks: the same user as the agent, and a role that may approve private changes.
Json host() { return Json{{"kind", "human"}, {"userSubrole", "u1"}, {"role", "host"}}; }

// Builds the scope of a run in session "s1", asked by "h1" and answered by "a1". The tool set is
// derived from the admitted commands and from whether changes are allowed, so a test can't pair
// commands with tools that do not fit them.
mcp::RunScope room(std::vector<std::string> commands, bool change, std::optional<std::string> reply_to, bool is_private,
                   const std::string & service) {
    mcp::RoomRun r;
    r.session_id = "s1";
    r.commands = std::move(commands);
    r.asker = "h1";
    r.agent = "a1";
    r.reply_to = std::move(reply_to);
    r.is_private = is_private;
    // Worked out before the return statement, which moves r and its commands away. The false
    // leaves out vault_search.
    const auto tools = mcp::room_run_tools(r.commands, false, change);
    return mcp::RunScope{service, std::move(r), tools};
}

class RunDoors : public mcp_test::Endpoint {
protected:
    // An empty id gives the bare path /mcp/run/, which tests use as one more unknown run.
    Reply at_door(const std::string & body, const std::string & id = kRun) { return post(body, "/mcp/run/" + id); }
    // The tool calls the service received, by tool name, in order.
    std::vector<Json> calls_of(const std::string & tool) {
        std::vector<Json> out;
        for (const auto & e : fake_.seen("POST", "/mcp")) {
            Json body = Json::parse(e["body"].get<std::string>());
            // A single message is wrapped, so calls are found alike whether the door forwarded
            // them alone or in a batch.
            if (!body.is_array()) body = Json::array({body});
            for (const auto & m : body)
                if (m.contains("params") && m["params"].value("name", "") == tool) out.push_back(m["params"]["arguments"]);
        }
        return out;
    }
    // Sets what the service answers: room_state shows these people, which is where the check of
    // the asker finds them, and the changing tools report success, so a change that goes out gives
    // a result without isError.
    void room_answers(const Json & people) {
        fake_.state({{"toolResults", {{"room_state", {{"structuredContent", {{"state", {{"participants", people}}}}}}},
                                      {"command", {{"structuredContent", {{"ok", true}}}}},
                                      {"tool_propose", {{"structuredContent", {{"ok", true}}}}},
                                      {"whiteboard_propose", {{"structuredContent", {{"ok", true}}}}}}}});
    }
};

TEST_F(RunDoors, AnEndedOrUnknownRunIsAnsweredWithItsTexts) {
    mcp::register_run(kRun, mcp::RunScope{fake_.base(), mcp::DeskRun{}, mcp::desk_run_tools(true)});
    mcp::end_run(kRun);
    // A run that has ended, one that was never registered and an empty id get the same answers, so
    // the door does not tell them apart.
    for (const std::string & id : {kRun, std::string("unknown"), std::string()}) {
        const std::string call = call_tool(1, "vault_search", {{"query", "x"}});
        Reply r = at_door(call, id);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, refusal_result(1, "This run has ended."));
        r = at_door(rpc(2, "tools/list"), id);
        // Only a tool call has a result that can carry the text; another request gets it as a
        // JSON-RPC error.
        EXPECT_EQ(r.body, R"({"error":{"code":-32000,"message":"This run has ended."},"id":2,"jsonrpc":"2.0"})");
        EXPECT_EQ(at_door(kNotification, id).status, 202);
        r = at_door(batch({call, kNotification, rpc(2, "tools/list")}), id);
        EXPECT_EQ(r.status, 200);
        // Three messages went in, but the notification gets no answer.
        EXPECT_EQ(json(r).size(), 2u);
        r = at_door("not json", id);
        // Even a body that can't be parsed is answered with the end of the run and a null id, not
        // with a parse error.
        EXPECT_EQ(r.body, R"({"error":{"code":-32000,"message":"This run has ended."},"id":null,"jsonrpc":"2.0"})");
    }
    EXPECT_TRUE(fake_.seen("POST", "/mcp").empty());
}

TEST_F(RunDoors, ADeskRunCallsOnlyItsTools) {
    // The service offers three tools. Of these only find_format is in the desk set, and the local
    // vault_search is added after it.
    fake_.state({{"tools", Json::array({Json{{"name", "find_format"}}, Json{{"name", "room_state"}}, Json{{"name", "summarize"}}})},
                 {"toolResults", {{"find_format", {{"structuredContent", {{"formats", Json::array()}}}}}}}});
    mcp::register_run(kRun, mcp::RunScope{fake_.base(), mcp::DeskRun{}, mcp::desk_run_tools(true)});
    EXPECT_EQ(names(json(at_door(rpc(1, "tools/list")))["result"]["tools"]),
              (std::vector<std::string>{"find_format", "vault_search"}));
    // Mixes refused, local and forwarded calls; the answers still come back in the order of the
    // batch. The last call has no params, so its tool name is empty in the refusal.
    const Json a = json(at_door(batch({call_tool(1, "summarize", {{"text", "x"}}), call_tool(2, "vault_search", {{"query", "x"}}),
                                       call_tool(3, "find_format", Json::object()), rpc(4, "tools/call")})));
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(refusal_text(a[0]), "This run cannot use summarize.");  // a local tool outside the set
    EXPECT_EQ(a[1]["result"]["structuredContent"]["count"], 0);      // ran here
    EXPECT_EQ(a[2]["result"]["structuredContent"], (Json{{"formats", Json::array()}}));
    EXPECT_EQ(refusal_text(a[3]), "This run cannot use .");
    EXPECT_EQ(calls_of("summarize").size(), 0u);

    // A run without tools lists none and calls none.
    mcp::register_run(kRun, mcp::RunScope{fake_.base(), mcp::DeskRun{}, {}});
    // Registering the same id again replaced the scope, so the tools allowed a moment ago are
    // gone.
    EXPECT_EQ(json(at_door(rpc(1, "tools/list")))["result"]["tools"], Json::array());
    EXPECT_EQ(refusal_text(json(at_door(call_tool(1, "find_format", Json::object())))), "This run cannot use find_format.");
}

TEST_F(RunDoors, ADoorPassesOnlyWhatItsJobAsksWhateverTheMessageShape) {
    // The self-test's door (format tools only) and a room of another meeting
    // that a forged whisper would reach.
    fake_.state({{"rooms", {{"other-room", Json::object()}}},
                 {"toolResults", {{"find_format", {{"structuredContent", {{"formats", Json::array()}}}}}}}});
    // Passing false leaves vault_search out, so neither command nor join_room below is in the set,
    // and a message that gets past the door would show up at the service.
    mcp::register_run(kRun, mcp::RunScope{fake_.base(), mcp::DeskRun{}, mcp::desk_run_tools(false)});
    const Json whisper{{"name", "command"},
                       {"arguments", {{"session_id", "other-room"}, {"type", "whisper.post"}, {"payload", {{"to", "x"}, {"text", "hi"}}}}}};
    const Json join{{"name", "join_room"}, {"arguments", {{"session_id", "other-room"}}}};
    // A discarded id leaves the member out, which makes a notification, while a null one is
    // written as "id":null. The door treats the two differently: it drops the first silently and
    // answers the second with an error.
    const auto message = [](const Json & id, const std::string & method, const Json & params) {
        Json m{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
        if (!id.is_discarded()) m["id"] = id;
        return m.dump();
    };
    const Json none(Json::value_t::discarded);  // no "id" member at all
    const std::string invalid_null_id =
        R"({"error":{"code":-32600,"message":"Invalid Request: a request at a run door has an \"id\" that is a text or a number."},"id":null,"jsonrpc":"2.0"})";
    const std::string invalid_nested = R"({"error":{"code":-32600,"message":"Invalid Request: a message is a JSON object."},"id":null,"jsonrpc":"2.0"})";
    // Answers are compared byte for byte. Status 202 with an empty body goes with messages that
    // expect no answer, even when what they ask for is not allowed. A batch is answered with 200
    // as soon as one of its messages gets an answer, as the batch of two joins shows: one is
    // dropped, the other gives the single error.
    struct Case {
        const char * shape;
        std::string body;
        int status;
        std::string answer;
    } cases[] = {
        {"a call with an id", message(1, "tools/call", whisper), 200, refusal_result(1, "This run cannot use command.")},
        {"a call with a null id", message(nullptr, "tools/call", whisper), 200, invalid_null_id},
        {"a call as a notification", message(none, "tools/call", whisper), 202, ""},
        {"a batch inside a batch", batch({batch({message(2, "tools/call", whisper)})}), 200, batch({invalid_nested})},
        {"a batch of id-less calls", batch({message(none, "tools/call", join), message(nullptr, "tools/call", join)}), 200,
         batch({invalid_null_id})},
        {"another method", message(3, "resources/read", {{"uri", "file:///etc/passwd"}}), 200,
         R"({"error":{"code":-32000,"message":"This run cannot use the method resources/read."},"id":3,"jsonrpc":"2.0"})"},
        {"another method as a notification", message(none, "notifications/cancelled", {{"requestId", 1}}), 202, ""},
        {"an answer", R"({"jsonrpc":"2.0","id":4,"result":{}})", 202, ""},
        {"a keep-alive", message(5, "ping", Json::object()), 200, R"({"id":5,"jsonrpc":"2.0","result":{}})"},
    };
    for (const auto & c : cases) {
        const Reply r = at_door(c.body);
        EXPECT_EQ(r.status, c.status) << c.shape;
        EXPECT_EQ(r.body, c.answer) << c.shape;
    }
    // Nothing of the above reached the service; a call of the job does.
    EXPECT_EQ(fake_.mcp_received(), Json::array()) << "what the service received";
    // A batch of one allowed call and one notification gives a list with one answer, and the
    // service receives the call without the notification.
    const Json a = json(at_door(batch({message(6, "tools/call", {{"name", "find_format"}}), kNotification})));
    EXPECT_EQ(a, Json::array({Json{{"id", 6}, {"jsonrpc", "2.0"}, {"result", {{"structuredContent", {{"formats", Json::array()}}}}}}}));
    // Compared as nlohmann::json, which sorts members, so the order in which the door writes them
    // does not matter here.
    EXPECT_EQ(nlohmann::json(fake_.mcp_received()),
              nlohmann::json::array({nlohmann::json::parse(message(6, "tools/call", {{"name", "find_format"}}))}));
    // An empty change leaves the fake's state as it is and returns it. A command or a join that
    // got through would have left its member in the room.
    const Json room = fake_.state(Json::object())["rooms"]["other-room"];
    EXPECT_FALSE(room.contains("commands")) << room.dump();
    EXPECT_FALSE(room.contains("joins")) << room.dump();
}

TEST_F(RunDoors, ARoomRunStaysInItsSessionAndAdmission) {
    room_answers(participants(host()));
    mcp::register_run(kRun, room({"runtime.propose"}, true, std::nullopt, false, fake_.base()));
    // Five ways to leave the scope. A foreign session_id is not refused but replaced by "s1", and
    // arguments that are no object are replaced by one that holds just the session. The command is
    // a permitted tool, yet its type whisper.post was not admitted.
    const Json a = json(at_door(batch({call_tool(1, "room_events", {{"session_id", "other-room"}}),
                                       call_tool(2, "command", {{"type", "whisper.post"}}),
                                       call_tool(3, "whiteboard_apply", Json::object()),
                                       call_tool(4, "vault_search", {{"query", "x"}}),
                                       call_tool(5, "room_state", "not an object")})));
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(refusal_text(a[1]), "This run cannot send the command whisper.post. The admission did not ask for it.");
    EXPECT_EQ(refusal_text(a[2]), "This run cannot use whiteboard_apply.");
    EXPECT_EQ(refusal_text(a[3]), "This run cannot use vault_search.");
    // The foreign session was overwritten before the call went out, so the service saw "s1".
    EXPECT_EQ(calls_of("room_events"), std::vector<Json>{(Json{{"session_id", "s1"}})});
    EXPECT_EQ(calls_of("room_state"), std::vector<Json>{(Json{{"session_id", "s1"}})});
    EXPECT_TRUE(calls_of("command").empty());
    // With "whiteboard.apply" admitted, the whiteboard may be applied.
    EXPECT_TRUE(mcp::room_run_tools({"whiteboard.apply"}, false, true).contains("whiteboard_apply"));
}

TEST_F(RunDoors, ChangesGoOutOnlyWhileThePersonWhoAskedMayAsk) {
    const std::string propose = call_tool(1, "tool_propose", {{"tool", "x"}});
    // The check refuses when in doubt: if the room can't be read, the change stays here. Being
    // removed, disconnected or another user stops a change in both kinds of question. The role
    // counts for a private question alone, where host and moderator pass and a guest does not.
    struct Case {
        const char * what;
        Json people;         // null: room_state fails
        bool is_private;
        std::string answer;  // "" when the call goes out
    } cases[] = {
        {"room state unreadable", nullptr, false, "Tavelle could not check who asked this question. Nothing was changed. Try again."},
        {"asker removed", participants({{"kind", "human"}, {"userSubrole", "u1"}, {"role", "host"}, {"removed", 12}}), false,
         "You can no longer ask this agent."},
        {"asker disconnected", participants({{"kind", "human"}, {"userSubrole", "u1"}, {"connected", false}}), false,
         "You can no longer ask this agent."},
        {"another user", participants({{"kind", "human"}, {"userSubrole", "u2"}, {"role", "host"}}), false,
         "You can no longer ask this agent."},
        {"private, no longer host", participants({{"kind", "human"}, {"userSubrole", "u1"}, {"role", "guest"}}), true,
         "This question is private. The person who asked can no longer approve changes."},
        {"open, no longer host", participants({{"kind", "human"}, {"userSubrole", "u1"}, {"role", "guest"}}), false, ""},
        {"private, still moderator", participants({{"kind", "human"}, {"userSubrole", "u1"}, {"role", "moderator"}}), true, ""},
    };
    for (const auto & c : cases) {
        if (c.people.is_null())
            fake_.state({{"toolResults", {{"room_state", {{"isError", true}, {"content", Json::array({{{"type", "text"}, {"text", "no"}}})}}}}}});
        else
            room_answers(c.people);
        // The counts below are per case, so calls from the previous one must go.
        fake_.clear_log();
        // Registering again also gives back the single reply link, which an earlier case may have
        // used up.
        mcp::register_run(kRun, room({"runtime.propose"}, true, "p1", c.is_private, fake_.base()));
        const Json a = json(at_door(propose));
        // Two cases get here. The open question of a former host goes out without a link, and the
        // private one of a moderator carries it, so is_private doubles as the expected value.
        if (c.answer.empty()) {
            EXPECT_FALSE(a["result"].contains("isError")) << c.what;
            ASSERT_EQ(calls_of("tool_propose").size(), 1u) << c.what;
            // Lost the role: no reply link.
            EXPECT_EQ(calls_of("tool_propose")[0].contains("in_reply_to"), c.is_private) << c.what;
        } else {
            EXPECT_EQ(refusal_text(a), c.answer) << c.what;
            EXPECT_TRUE(calls_of("tool_propose").empty()) << c.what;
        }
    }
}

// A change whose check of the asker was still under way when the run ended
// (the agent's answer is in, the runner leaves the room) is never sent.
TEST_F(RunDoors, AChangeCheckedWhileItsRunEndsIsNotSent) {
    room_answers(participants(host()));
    const Json slow_state{{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"result", {{"structuredContent", {{"state", {{"participants", participants(host())}}}}}}}};
    // The next request to /mcp is the check of the asker, so this answer delays the check by 3 s
    // and not the change itself.
    fake_.script({{"method", "POST"}, {"path", "/mcp"}, {"status", 200}, {"json", slow_state}, {"delayMs", 3000}});
    mcp::register_run(kRun, room({"runtime.propose"}, true, "p1", false, fake_.base()));
    Json answer;
    std::thread door([&] { answer = json(at_door(call_tool(1, "tool_propose", {{"tool", "x"}}))); });
    // Waits up to 30 s until the service has the check. Ending the run earlier would refuse the
    // call at the door, and the moment between check and sending would go untested.
    for (int i = 0; i < 3000 && calls_of("room_state").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mcp::end_run(kRun);
    door.join();
    // The check was made once and found a valid asker, so the change was stopped by the end of the
    // run alone.
    ASSERT_EQ(calls_of("room_state").size(), 1u);
    EXPECT_TRUE(calls_of("tool_propose").empty());
    ASSERT_TRUE(answer["result"].contains("content")) << answer.dump();
    EXPECT_EQ(refusal_text(answer), "This run has ended.");
}

// In a batch each change is checked in turn and all go out together: a
// change checked before its run ended, while a later message of the batch
// was still being checked, is not sent either.
TEST_F(RunDoors, ABatchWhoseRunEndsBeforeItGoesOutSendsNothing) {
    room_answers(participants(host()));
    const Json state{{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"result", {{"structuredContent", {{"state", {{"participants", participants(host())}}}}}}}};
    // The first check is answered at once and the second after 3 s, so the first change has
    // already passed when the run ends.
    fake_.script({{"method", "POST"}, {"path", "/mcp"}, {"status", 200}, {"json", state}});
    fake_.script({{"method", "POST"}, {"path", "/mcp"}, {"status", 200}, {"json", state}, {"delayMs", 3000}});
    mcp::register_run(kRun, room({"runtime.propose"}, true, "p1", false, fake_.base()));
    Json answer;
    std::thread door([&] {
        answer = json(at_door(batch({call_tool(1, "tool_propose", {{"tool", "x"}}), call_tool(2, "tool_propose", {{"tool", "y"}})})));
    });
    // Two checks at the service mean that the first message is done and the second is waiting.
    // Ending the run now falls before the common sending.
    for (int i = 0; i < 3000 && calls_of("room_state").size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mcp::end_run(kRun);
    door.join();
    ASSERT_EQ(calls_of("room_state").size(), 2u);
    EXPECT_TRUE(calls_of("tool_propose").empty()) << calls_of("tool_propose").size() << " sent";
    ASSERT_TRUE(answer.is_array() && answer.size() == 2) << answer.dump();
    // Both get the refusal, including the first, whose own check had succeeded.
    for (const auto & a : answer) EXPECT_EQ(refusal_text(a), "This run has ended.") << a.dump();
}

TEST_F(RunDoors, ReplyLinksAndCommandIds) {
    room_answers(participants(host()));
    mcp::register_run(kRun, room({"runtime.propose"}, true, "p1", false, fake_.base()));
    // With the 33 characters of run id and colon this makes 133, above the limit of 120.
    const std::string long_id(100, 'c');
    // Three proposals in one request, with reply links of the agent's own in both spellings, at
    // the top level and inside a payload. They are worked through in order, so the first one takes
    // the run's single link.
    const Reply r = at_door(batch({call_tool(1, "tool_propose", {{"command_id", "c1"}, {"inReplyTo", "x"}, {"in_reply_to", "y"}}),
                                   call_tool(2, "whiteboard_propose", {{"payload", {{"inReplyTo", "z"}, {"k", 1}}}}),
                                   call_tool(3, "command", {{"type", "runtime.propose"}, {"command_id", long_id}, {"payload", "text"}})}));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto first = calls_of("tool_propose"), second = calls_of("whiteboard_propose"), third = calls_of("command");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    ASSERT_EQ(third.size(), 1u);
    // Only the first proposal of a question that is not private answers it;
    // the agent's own links are dropped.
    EXPECT_EQ(first[0], (Json{{"command_id", kRun + ":c1"}, {"in_reply_to", "p1"}, {"payload", nullptr}, {"session_id", "s1"}}));
    // The agent's link is removed from inside the payload as well, while its other members stay.
    EXPECT_EQ(second[0]["payload"], (Json{{"k", 1}}));
    EXPECT_FALSE(second[0].contains("in_reply_to"));
    // A payload that is not an object passes unchanged.
    EXPECT_EQ(third[0]["payload"], "text");
    // A long command id is shortened; a missing one is made from the call.
    EXPECT_EQ(third[0]["command_id"], kRun + ":" + mcp::digest(long_id));
    // The missing id is the digest of the tool name and the arguments as sent, without the id
    // itself. nlohmann::json sorts the members, so the same call gives the same id whatever order
    // its arguments came in.
    nlohmann::json made = nlohmann::json(second[0]);
    made.erase("command_id");
    EXPECT_EQ(second[0]["command_id"], kRun + ":" + mcp::digest(nlohmann::json::array({"whiteboard_propose", made}).dump()));
    // The claim holds across requests.
    fake_.clear_log();
    // The link was used up by the earlier request, so this proposal goes out without one.
    at_door(call_tool(4, "tool_propose", Json::object()));
    EXPECT_FALSE(calls_of("tool_propose").at(0).contains("in_reply_to"));

    // A private question: every proposal carries the link.
    fake_.clear_log();
    // Registering anew with the question now private; the use of the link by the first
    // registration does not count any more.
    mcp::register_run(kRun, room({"runtime.propose"}, true, "p1", true, fake_.base()));
    at_door(batch({call_tool(1, "command", {{"type", "runtime.propose"}}), call_tool(2, "tool_propose", Json::object())}));
    // A command carries the link inside its payload as inReplyTo, and the payload is created if
    // the agent sent none. The proposing tool below has it at the top level as in_reply_to.
    EXPECT_EQ(calls_of("command").at(0)["payload"], (Json{{"inReplyTo", "p1"}}));
    EXPECT_EQ(calls_of("tool_propose").at(0)["in_reply_to"], "p1");
}

TEST_F(RunDoors, AFailedForwardIsTheRunsTrouble) {
    // A port of this machine that nobody listens on, so the connection fails at once instead of
    // running into a time limit.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(ossler_test::closed_port());
    mcp::register_run(kRun, mcp::RunScope{nowhere, mcp::DeskRun{}, mcp::desk_run_tools(false)});
    const Json a = json(at_door(call_tool(1, "find_format", Json::object())));
    const auto trouble = mcp::run_trouble(kRun);
    ASSERT_TRUE(trouble);
    // The agent is told the same cause that is kept for the run, behind a fixed opening.
    EXPECT_EQ(a["error"]["message"], "could not reach the meeting service: " + *trouble);
    // The run's own service is the one that counts: a failure there is not made good by asking the
    // service of the pairing.
    EXPECT_TRUE(fake_.seen("POST", "/mcp").empty());
    mcp::end_run(kRun);
    // Ending the run also drops its recorded trouble, so it has to be read before.
    EXPECT_FALSE(mcp::run_trouble(kRun));
}

// An agent of the old pairing that is still going after the device was
// paired again (it was told to stop and has not yet) reaches nothing at
// its door under the new pairing's account.
TEST_F(RunDoors, ARunOfTheOldPairingReachesNothingUnderTheNewOne) {
    fake_.state({{"toolResults", {{"find_format", {{"structuredContent", {{"formats", Json::array()}}}}}}}});
    pair("pairing-1");
    // Registered after the pairing, so the run belongs to pairing-1.
    mcp::register_run(kRun, mcp::RunScope{fake_.base(), mcp::DeskRun{}, mcp::desk_run_tools(false)});
    // Shows that the door works under the first pairing; otherwise the refusal further down would
    // prove nothing.
    ASSERT_EQ(json(at_door(call_tool(1, "find_format", Json::object())))["result"]["structuredContent"],
              (Json{{"formats", Json::array()}}));
    const std::size_t before = calls_of("find_format").size();

    pair("pairing-2");
    // Nobody ended the run. The change of pairing is enough for the door to answer as if it had
    // ended.
    EXPECT_EQ(at_door(call_tool(2, "find_format", Json::object())).body, refusal_result(2, "This run has ended."));
    EXPECT_EQ(calls_of("find_format").size(), before) << "the service heard the old run under the new pairing";
}

TEST(RunScopes, ToolSetsClaimsAndIds) {
    EXPECT_EQ(mcp::desk_run_tools(false),
              (std::set<std::string>{"elements", "find_format", "format_schema", "get_format", "tools", "validate_format"}));
    EXPECT_TRUE(mcp::desk_run_tools(true).contains("vault_search"));
    const std::set<std::string> reading{"room_events", "room_state", "whiteboard_changes", "whiteboard_list", "whiteboard_read"};
    // Without permission to change, an admitted whiteboard.apply adds nothing to the reading
    // tools.
    EXPECT_EQ(mcp::room_run_tools({"whiteboard.apply"}, false, false), reading);
    auto changing = reading;
    changing.insert({"command", "tool_propose", "whiteboard_propose"});
    EXPECT_EQ(mcp::room_run_tools({"runtime.propose"}, false, true), changing);
    // Admitting whiteboard.apply brings apply, capture and revert together; vault_search comes
    // from the second argument being true.
    changing.insert({"whiteboard_apply", "whiteboard_capture", "whiteboard_revert", "vault_search"});
    EXPECT_EQ(mcp::room_run_tools({"whiteboard.apply"}, true, true), changing);

    // The single reply of a room run is claimed once; registering again starts over.
    mcp::register_run("room", room({}, false, "p1", false, "https://s.example"));
    // A desk run has no question to reply to, so claiming on it fails just as it does for an
    // unknown id.
    mcp::register_run("desk", mcp::RunScope{"https://s.example", mcp::DeskRun{}, {}});
    EXPECT_TRUE(mcp::claim_reply("room"));
    EXPECT_FALSE(mcp::claim_reply("room"));
    EXPECT_FALSE(mcp::claim_reply("desk"));
    EXPECT_FALSE(mcp::claim_reply("nobody"));
    mcp::register_run("room", room({}, false, "p1", false, "https://s.example"));
    EXPECT_TRUE(mcp::claim_reply("room"));

    EXPECT_EQ(mcp::scoped_command_id(kRun, "abc"), kRun + ":abc");
    // The longest id kept as it is: 33 + 87 = 120 characters. With one more, the part after the
    // colon becomes a digest of 32 characters, 65 in all.
    const std::string at_limit(120 - 33, 'x');
    EXPECT_EQ(mcp::scoped_command_id(kRun, at_limit), kRun + ":" + at_limit);
    EXPECT_EQ(mcp::scoped_command_id(kRun, at_limit + "x"), kRun + ":" + mcp::digest(at_limit + "x"));

    const std::string id = mcp::new_run_id();
    EXPECT_EQ(id.size(), 32u);
    // Hexadecimal digits need no escaping in the path of the door's address.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(id, mcp::new_run_id());
    EXPECT_EQ(mcp::run_door(4545, id), "http://127.0.0.1:4545/mcp/run/" + id);
}

TEST(RunScopes, TheOwnerTest) {
    const Json agent{{"kind", "agent"}, {"userSubrole", "u1"}};
    // Owner and host are judged apart. An owner is a person present in the room with the same
    // textual userSubrole as an entry of kind agent. A host is a present person with the role host
    // or moderator, whatever the agent is. Only a connected of exactly false means absent, so the
    // text "no" still counts as present, while a removed that is not null, such as "yes", means
    // gone.
    struct Case {
        Json asker, agent;
        bool owner, host;
    } cases[] = {
        {{{"kind", "human"}, {"userSubrole", "u1"}}, agent, true, false},
        {{{"kind", "human"}, {"userSubrole", "u1"}, {"role", "moderator"}, {"connected", true}, {"removed", nullptr}}, agent, true, true},
        {{{"kind", "human"}, {"userSubrole", "u2"}, {"role", "host"}}, agent, false, true},  // may ask, not the owner
        {{{"kind", "human"}, {"role", "host"}}, agent, false, true},
        {{{"kind", "human"}, {"userSubrole", "u1"}}, {{"kind", "human"}, {"userSubrole", "u1"}}, false, false},
        {{{"kind", "human"}, {"userSubrole", "u1"}}, {{"kind", "agent"}, {"userSubrole", 1}}, false, false},
        {{{"kind", "human"}, {"userSubrole", "u1"}, {"role", "host"}, {"connected", false}}, agent, false, false},
        {{{"kind", "human"}, {"userSubrole", "u1"}, {"role", "host"}, {"connected", "no"}}, agent, true, true},
        {{{"kind", "human"}, {"userSubrole", "u1"}, {"role", "host"}, {"removed", "yes"}}, agent, false, false},
        {{{"kind", "agent"}, {"userSubrole", "u1"}, {"role", "host"}}, agent, false, false},
        {"h1", agent, false, false},
    };
    for (const auto & c : cases) {
        // Only the entries under "h1" and "a1" are varied; the ids passed in stay the same.
        const auto s = mcp::asker_of(Json{{"h1", c.asker}, {"a1", c.agent}}, "a1", "h1");
        EXPECT_EQ(s.owner, c.owner) << c.asker.dump() << " " << c.agent.dump();
        EXPECT_EQ(s.host, c.host) << c.asker.dump() << " " << c.agent.dump();
    }
    EXPECT_FALSE(mcp::asker_of(Json{{"a1", agent}}, "a1", "h1").owner);  // the asker left
    // A participants value that is a list instead of an object gives no owner, and no exception.
    EXPECT_FALSE(mcp::asker_of(Json::array(), "a1", "h1").owner);
}

}  // namespace
