// The meeting service's room tools and assistant-job queue, for the desk and
// the room runner:
//
//   state.jobs    the queued assistant jobs; GET /api/me/assistant/jobs/next
//                 answers {"job": <first>} and drops it, or 204 when none waits
//   state.rooms   session id -> a scripted room:
//     joinStatus    what join_room answers as "status" (default "admitted")
//     identity      the agent's participant id join_room names (null: none)
//     status        room_state's "status" (default "admitted")
//     phase, title, participants, prompts, whispers   room_state's "state"
//     events        [{type, payload, actor}]; an event's cursor is its index + 1
//     pageSize      events per room_events page (default 50; more give nextSince)
//     refusal       a tool error every room tool answers: {detail, status, error}
//     failures      [{tool, since, times}]: that tool (room_events: only for
//                   that since, when given) answers a passing tool error
//                   ("busy") the next `times` calls
//     joins, commands, leaves   what the agent sent (join_room arguments,
//                   command arguments, the number of leave_room calls)
//   A whisper.post command is also added to "whispers" from the agent.
//
// Control: POST /_fake/rooms/<id>/events {event} or [events] appends at once;
//          PATCH /_fake/rooms/<id> {members} replaces members of one room.
#include <algorithm>

#include "fake.h"

namespace fake {

namespace {

Json tool_value(const Json & value) {
    return Json{{"content", {{{"type", "text"}, {"text", value.dump()}}}}, {"structuredContent", value}};
}

Json tool_error(const Json & refusal) {
    return Json{{"isError", true},
                {"content", {{{"type", "text"}, {"text", refusal.value("detail", std::string("Refused."))}}}},
                {"structuredContent", refusal}};
}

Json & room_of(Fake & f, const std::string & id) {
    Json & rooms = f.state["rooms"];
    if (!rooms.is_object()) rooms = Json::object();
    Json & room = rooms[id];
    if (!room.is_object()) room = Json::object();
    return room;
}

Json array_member(const Json & room, const char * key) {
    const auto it = room.find(key);
    return it != room.end() && it->is_array() ? *it : Json::array();
}

}  // namespace

std::optional<Json> room_tool(Fake & f, const std::string & name, const Json & args) {
    static const char * const kTools[] = {"join_room", "room_state", "room_events", "command", "leave_room"};
    if (std::find(std::begin(kTools), std::end(kTools), name) == std::end(kTools)) return std::nullopt;
    const std::string session = args.is_object() ? args.value("session_id", std::string()) : std::string();
    const Json & rooms = f.setting("rooms");
    if (!rooms.is_object() || !rooms.contains(session)) return tool_error(Json{{"detail", "No such room."}});
    Json & room = room_of(f, session);
    if (room.contains("refusal") && room["refusal"].is_object()) return tool_error(room["refusal"]);
    if (room.contains("failures") && room["failures"].is_array()) {
        for (Json & failure : room["failures"]) {
            if (!failure.is_object() || failure.value("tool", std::string()) != name || failure.value("times", 0) <= 0) continue;
            if (failure.contains("since") && (!args.is_object() || args.value("since", Json()) != failure["since"])) continue;
            failure["times"] = failure.value("times", 0) - 1;
            return tool_error(Json{{"detail", "The room is busy."}, {"status", "busy"}});
        }
    }
    const Json events = array_member(room, "events");
    if (name == "join_room") {
        room["joins"] = array_member(room, "joins");
        room["joins"].push_back(args);
        Json agent = Json::object();
        const Json identity = room.value("identity", Json("agent-1"));
        if (!identity.is_null()) agent["identity"] = identity;
        return tool_value(Json{{"agent", agent}, {"status", room.value("joinStatus", std::string("admitted"))}});
    }
    if (name == "room_state") {
        Json state = Json::object();
        for (const char * key : {"phase", "title", "participants", "prompts", "whispers"})
            if (room.contains(key)) state[key] = room[key];
        return tool_value(Json{{"status", room.value("status", std::string("admitted"))},
                               {"cursor", events.size()},
                               {"state", state}});
    }
    if (name == "room_events") {
        const std::size_t since = args.value("since", std::size_t{0});
        const std::size_t page = room.value("pageSize", std::size_t{50});
        const std::size_t end = std::min(events.size(), since + page);
        Json out = Json::array();
        for (std::size_t i = since; i < end; ++i) out.push_back(events[i]);
        Json answer{{"events", out}, {"cursor", std::max(end, since)}};
        if (end < events.size()) answer["nextSince"] = end;
        return tool_value(answer);
    }
    if (name == "command") {
        room["commands"] = array_member(room, "commands");
        room["commands"].push_back(args);
        if (args.value("type", std::string()) == "whisper.post" && args.contains("payload")) {
            room["whispers"] = array_member(room, "whispers");
            room["whispers"].push_back(Json{{"from", room.value("identity", Json("agent-1"))},
                                            {"to", args["payload"].value("to", std::string())},
                                            {"text", args["payload"].value("text", std::string())},
                                            {"at", ++f.counter}});
        }
        return tool_value(Json{{"ok", true}});
    }
    room["leaves"] = room.value("leaves", 0) + 1;
    return tool_value(Json{{"ok", true}});
}

void register_room(Fake & f) {
    f.route("GET", "/api/me/assistant/jobs/next", [&f](const Req & req, Res & res, const Groups &) {
        if (check_grant(f, req, res, false, false) != GrantCheck::Ok) return;
        std::lock_guard lock(f.m);
        Json & jobs = f.state["jobs"];
        if (!jobs.is_array() || jobs.empty()) {
            res.status = 204;
            return;
        }
        const Json job = jobs[0];
        jobs.erase(jobs.begin());
        reply_json(res, 200, Json{{"job", job}});
    });
    f.route("POST", "/_fake/rooms/([^/]+)/events", [&f](const Req & req, Res & res, const Groups & g) {
        const Json body = json_body(req);
        const Json events = body.is_array() ? body : Json::array({body});
        for (const auto & e : events)
            if (!e.is_object()) return reply_json(res, 400, Json{{"detail", "an event must be an object"}});
        std::lock_guard lock(f.m);
        Json & room = room_of(f, g[0]);
        room["events"] = array_member(room, "events");
        for (const auto & e : events) room["events"].push_back(e);
        reply_json(res, 200, Json{{"cursor", room["events"].size()}});
    });
    f.route("PATCH", "/_fake/rooms/([^/]+)", [&f](const Req & req, Res & res, const Groups & g) {
        const Json body = json_body(req);
        if (!body.is_object()) return reply_json(res, 400, Json{{"detail", "the room patch must be an object"}});
        std::lock_guard lock(f.m);
        Json & room = room_of(f, g[0]);
        for (const auto & [k, v] : body.items()) room[k] = v;
        reply_json(res, 200, room);
    });
}

}  // namespace fake
