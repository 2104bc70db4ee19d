#include "mcp/runs.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "mcp/calls.h"
#include "mcp/grants.h"
#include "mcp/asker.h"

namespace mcp {

namespace {

using namespace std::chrono_literals;

constexpr const char * kEnded = "This run has ended.";
constexpr std::size_t kMaxCommandId = 120;

// The registered runs, in registration order, at most one per id.
struct Runs {
    std::mutex m;
    std::vector<std::pair<std::string, RunScope>> runs;
};
Runs & RUNS() {
    static Runs * r = new Runs;  // lives as long as the process
    return *r;
}

// The last failure to reach the service, per run.
struct Trouble {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> notes;
};
Trouble & RUN_TROUBLE() {
    static Trouble * t = new Trouble;
    return *t;
}

template <class Pairs>
void erase_id(Pairs & pairs, const std::string & id) {
    std::erase_if(pairs, [&](const auto & p) { return p.first == id; });
}

// Keeps `value` for `id`, in place of what was kept for it before.
template <class Pairs, class Value>
void put_id(Pairs & pairs, const std::string & id, Value value) {
    erase_id(pairs, id);
    pairs.emplace_back(id, std::move(value));
}

// What is kept for `id`, if anything.
template <class Pairs>
std::optional<typename Pairs::value_type::second_type> value_of(const Pairs & pairs, const std::string & id) {
    for (const auto & [key, value] : pairs)
        if (key == id) return value;
    return std::nullopt;
}

// The room tools that change something.
bool changing(std::string_view name) {
    static constexpr std::array<std::string_view, 5> others = {"tool_propose", "whiteboard_apply", "whiteboard_revert",
                                                               "whiteboard_propose", "whiteboard_capture"};
    return std::find(others.begin(), others.end(), name) != others.end();
}

Plan refused(const RpcJson & id, const std::string & text) { return {Plan::Kind::Local, tool_refusal(id, text)}; }

// The participants of the room as the service sees them now, or nothing.
std::optional<AskerStanding> standing_now(const BridgeConfig & pairing, const RoomRun & room,
                                                  Clock::time_point deadline) {
    const auto state = call_tool_within(pairing, "room_state", Json{{"session_id", room.session_id}},
                                        std::min(Clock::now() + 30s, deadline));
    const auto * value = std::get_if<Json>(&state);
    if (!value || !value->is_object()) return std::nullopt;
    const auto s = value->find("state");
    if (s == value->end() || !s->is_object()) return std::nullopt;
    const auto p = s->find("participants");
    if (p == s->end() || !p->is_object()) return std::nullopt;
    return asker_of(*p, room.agent, room.asker);
}

}  // namespace

void register_run(const std::string & run_id, RunScope scope) {
    auto & r = RUNS();
    std::lock_guard lock(r.m);
    put_id(r.runs, run_id, std::move(scope));
}

void end_run(const std::string & run_id) {
    {
        auto & r = RUNS();
        std::lock_guard lock(r.m);
        erase_id(r.runs, run_id);
    }
    auto & t = RUN_TROUBLE();
    std::lock_guard lock(t.m);
    erase_id(t.notes, run_id);
}

void end_every_run() {
    auto & r = RUNS();
    std::lock_guard lock(r.m);
    r.runs.clear();
}

std::optional<RunScope> run_scope(const std::string & run_id) {
    auto & r = RUNS();
    std::lock_guard lock(r.m);
    return value_of(r.runs, run_id);
}

std::optional<std::string> run_trouble(const std::string & run_id) {
    auto & t = RUN_TROUBLE();
    std::lock_guard lock(t.m);
    return value_of(t.notes, run_id);
}

void note_run_trouble(const std::string & run_id, std::string text) {
    auto & t = RUN_TROUBLE();
    std::lock_guard lock(t.m);
    put_id(t.notes, run_id, std::move(text));
}

bool claim_reply(const std::string & run_id) {
    auto & r = RUNS();
    std::lock_guard lock(r.m);
    for (auto & [id, scope] : r.runs) {
        if (id != run_id) continue;
        auto * room = std::get_if<RoomRun>(&scope.kind);
        if (!room) return false;
        return !std::exchange(room->replied, true);
    }
    return false;
}

std::string new_run_id() {
    unsigned char bytes[16];
    if (::getentropy(bytes, sizeof bytes) != 0) throw std::runtime_error("the system's random source failed");
    char out[33];
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", bytes[i]);
    return std::string(out, 32);
}

std::string run_door(std::uint16_t port, std::string_view run_id) {
    return "http://127.0.0.1:" + std::to_string(port) + "/mcp/run/" + std::string(run_id);
}

std::set<std::string> desk_run_tools(bool vault) {
    std::set<std::string> out{"find_format", "get_format", "elements", "tools", "format_schema", "validate_format"};
    if (vault) out.insert("vault_search");
    return out;
}

std::set<std::string> room_run_tools(const std::vector<std::string> & admission_commands, bool vault, bool change) {
    std::set<std::string> out{"room_state", "room_events", "whiteboard_list", "whiteboard_read", "whiteboard_changes"};
    if (change) {
        out.insert({"command", "whiteboard_propose", "tool_propose"});
        if (std::find(admission_commands.begin(), admission_commands.end(), "whiteboard.apply") != admission_commands.end())
            out.insert({"whiteboard_apply", "whiteboard_capture", "whiteboard_revert"});
    }
    if (vault) out.insert("vault_search");
    return out;
}

RpcJson tool_refusal(const RpcJson & id, std::string_view text) {
    return RpcJson{{"jsonrpc", "2.0"},
                   {"id", id},
                   {"result", {{"content", RpcJson::array({RpcJson{{"type", "text"}, {"text", text}}})}, {"isError", true}}}};
}

std::string scoped_command_id(std::string_view run_id, std::string_view command_id) {
    std::string out = std::string(run_id) + ":" + std::string(command_id);
    if (out.size() > kMaxCommandId) out = std::string(run_id) + ":" + digest(command_id);
    return out;
}

Plan plan_scoped(const BridgeConfig & pairing, const RpcJson & message, const Folders & folders, RunScope & scope,
                 const std::string & run_id, Clock::time_point deadline) {
    // 1. A door passes only what its job needs, judged by what a message
    // asks: the handshake, the tool list, a keep-alive and calls of the
    // run's tools. A notification has no answer to wait for and is not
    // passed on; a request without a usable id is refused like any other.
    const auto method = text_at(message, "method");
    if (!method) return {Plan::Kind::Dropped, {}};  // an answer: this server asked nothing
    if (message.contains("id") && message["id"].is_null())
        return {Plan::Kind::Local, invalid_request(message, "a request at a run door has an \"id\" that is a text or a number.")};
    if (!has_id(message)) return {Plan::Kind::Dropped, {}};
    const RpcJson id = id_of(message);
    if (*method == "initialize" || *method == "tools/list" || *method == "ping") return plan_one(message, folders, deadline);
    if (*method != "tools/call") return {Plan::Kind::Local, rpc_error_body(id, "This run cannot use the method " + *method + ".")};
    // 2. Only the run's tools.
    const std::string name = text_at(message, "params", "name").value_or("");
    if (!scope.tools.contains(name)) return refused(id, "This run cannot use " + name + ".");
    // 3.
    RpcJson call = message;
    auto * room = std::get_if<RoomRun>(&scope.kind);
    if (!room) return plan_one(call, folders, deadline);
    // 4. Always the run's own session ("params" is an object: it named a tool).
    RpcJson & args = call["params"]["arguments"];
    if (!args.is_object()) args = RpcJson::object();
    args["session_id"] = room->session_id;
    const std::string type = text_at(args, "type").value_or("");
    // 5.-6. Changes only as the admission allows.
    if (name == "command") {
        if (std::find(room->commands.begin(), room->commands.end(), type) == room->commands.end())
            return refused(id, "This run cannot send the command " + type + ". The admission did not ask for it.");
    } else if (!changing(name)) {
        return plan_one(call, folders, deadline);
    }
    // 7.-9. Only while the person who asked may still ask.
    const auto standing = standing_now(pairing, *room, deadline);
    // That check takes a while: a run that ended meanwhile (its answer is
    // in, its runner may have left the room) changes nothing any more.
    if (!run_scope(run_id)) return refused(id, kEnded);
    if (!standing) return refused(id, "Tavelle could not check who asked this question. Nothing was changed. Try again.");
    if (!standing->owner) return refused(id, "You can no longer ask this agent.");
    const bool lost = room->reply_to && !standing->host;
    if (lost && room->is_private)
        return refused(id, "This question is private. The person who asked can no longer approve changes.");
    // 10. Reply links come from the run, never from the agent.
    args.erase("inReplyTo");
    args.erase("in_reply_to");
    if (!args.contains("payload")) args["payload"] = nullptr;
    if (args["payload"].is_object()) args["payload"].erase("inReplyTo");
    // 11. Command ids of this run.
    if (auto given = text_at(args, "command_id"))
        args["command_id"] = scoped_command_id(run_id, *given);
    else
        args["command_id"] = run_id + ":" + digest(compact(RpcJson::array({name, args})));
    // 12. A proposal answers the question: every one of a private question,
    // the first one otherwise.
    const bool proposal = name.ends_with("_propose") || (name == "command" && type == "runtime.propose");
    if (proposal && !lost && room->reply_to && (room->is_private || (!room->replied && claim_reply(run_id)))) {
        if (name == "command") {
            RpcJson & payload = args["payload"];
            if (!payload.is_object()) payload = RpcJson::object();
            payload["inReplyTo"] = *room->reply_to;
        } else {
            args["in_reply_to"] = *room->reply_to;
        }
        room->replied = true;
    }
    // 13.
    return plan_one(call, folders, deadline);
}

RpcJson ended_reply(const RpcJson & request) {
    const RpcJson id = id_of(request);
    if (text_at(request, "method") == "tools/call") return tool_refusal(id, kEnded);
    return rpc_error_body(id, kEnded);
}

Exchanged ended_answer(std::string_view body) {
    RpcJson doc = parse_json(body);
    if (doc.is_discarded()) doc = RpcJson{{"id", nullptr}};
    const bool batch = doc.is_array();
    RpcJson answers = RpcJson::array();
    const auto answer = [&](const RpcJson & m) {
        if (id_of(m).is_null() && m.is_object() && m.contains("method")) return;  // a notification
        answers.push_back(ended_reply(m));
    };
    if (batch)
        for (const auto & m : doc) answer(m);
    else
        answer(doc);
    if (answers.empty()) return {202, std::nullopt};
    return {200, compact(batch ? answers : answers[0])};
}

}  // namespace mcp
