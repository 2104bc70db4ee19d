// The test's handle on the fake, under /_fake/ (never logged):
//
//   POST   /_fake/reset                 built-in state, empty log, no scripts, no grants
//   GET    /_fake/state                 the state
//   PATCH  /_fake/state {members}       replaces the named members of the state:
//            deployment      record served at /api/deployment (null: base, base/rooms, base)
//            pairingTokens   accepted pairing tokens (null: any non-empty one)
//            anonymousMcp    whether /mcp answers without a bearer
//            tools           the list tools/list answers
//            toolResults     tool name -> the JSON-RPC "result" of tools/call
//                            (a member "rpcError" instead answers that error)
//            refusal         how /mcp refuses a grant: "rest" (401 {"error":
//                            "auth","grant":<mark>}), "toolText" (a tool result
//                            whose text ends in the grant sentence),
//                            "toolStructured" (structuredContent with the
//                            refusal), "bare" (401, empty body; REST too)
//            deviceApproval  "now", "pending" or "denied" for device pairing
//            user            the account get-session answers
//            jobs, rooms     the assistant-job queue and the scripted rooms (room.cpp)
//   POST   /_fake/script {method, path, status, json | text, headers, delayMs, times}
//                                       queues an answer for that method and exact path
//   GET    /_fake/log                   [{method, path, query, authorization, contentType, body}]
//   GET    /_fake/mcp                   every JSON-RPC message /mcp read, batches flattened (mcp.cpp)
//   DELETE /_fake/log                   both records
//   GET    /_fake/grants                [{id, token, label, expiresAt, scopes, state}]
//   POST   /_fake/grants/<id or token>/<mark>   live, expired, revoked, gone, opened, unknown
//   POST   /_fake/grants/all/<mark>     marks every grant
#include "fake.h"

namespace fake {

namespace {

Json grant_json(const Grant & g) {
    return Json{{"id", g.id}, {"token", g.token}, {"label", g.label}, {"expiresAt", g.expires_at}, {"scopes", g.scopes}, {"state", g.state}};
}

}  // namespace

void register_control(Fake & f) {
    f.route("POST", "/_fake/reset", [&f](const Req &, Res & res, const Groups &) {
        std::lock_guard lock(f.m);
        f.reset();
        reply_json(res, 200, Json{{"ok", true}});
    });
    f.route("GET", "/_fake/state", [&f](const Req &, Res & res, const Groups &) {
        std::lock_guard lock(f.m);
        reply_json(res, 200, f.state);
    });
    f.route("PATCH", "/_fake/state", [&f](const Req & req, Res & res, const Groups &) {
        const Json body = json_body(req);
        if (!body.is_object()) return reply_json(res, 400, Json{{"detail", "the state patch must be an object"}});
        std::lock_guard lock(f.m);
        for (const auto & [k, v] : body.items()) f.state[k] = v;
        reply_json(res, 200, f.state);
    });
    f.route("POST", "/_fake/script", [&f](const Req & req, Res & res, const Groups &) {
        const Json b = json_body(req);
        if (!b.is_object() || !b.contains("method") || !b.contains("path"))
            return reply_json(res, 400, Json{{"detail", "a script needs method and path"}});
        Scripted s;
        s.status = b.value("status", 200);
        if (b.contains("json")) {
            s.body = b["json"].dump();
            s.content_type = "application/json";
        } else {
            s.body = b.value("text", std::string());
            s.content_type = b.value("contentType", std::string("text/plain"));
        }
        if (auto h = b.find("headers"); h != b.end() && h->is_object())
            for (const auto & [k, v] : h->items()) s.headers.emplace_back(k, v.get<std::string>());
        s.delay_ms = b.value("delayMs", 0);
        s.times = b.value("times", 1);
        std::lock_guard lock(f.m);
        f.scripts[b["method"].get<std::string>() + " " + b["path"].get<std::string>()].push_back(std::move(s));
        reply_json(res, 200, Json{{"ok", true}});
    });
    f.route("GET", "/_fake/log", [&f](const Req &, Res & res, const Groups &) {
        std::lock_guard lock(f.m);
        reply_json(res, 200, f.log);
    });
    f.route("DELETE", "/_fake/log", [&f](const Req &, Res & res, const Groups &) {
        std::lock_guard lock(f.m);
        f.log = Json::array();
        f.mcp_received = Json::array();
        reply_json(res, 200, Json{{"ok", true}});
    });
    f.route("GET", "/_fake/grants", [&f](const Req &, Res & res, const Groups &) {
        std::lock_guard lock(f.m);
        Json out = Json::array();
        for (const auto & g : f.grants) out.push_back(grant_json(g));
        reply_json(res, 200, out);
    });
    f.route("POST", "/_fake/grants/([^/]+)/([a-z]+)", [&f](const Req &, Res & res, const Groups & g) {
        const std::string who = g[0], mark = g[1];
        std::lock_guard lock(f.m);
        int n = 0;
        for (auto & g : f.grants)
            if (who == "all" || g.id == who || g.token == who) g.state = mark, ++n;
        reply_json(res, n ? 200 : 404, Json{{"marked", n}});
    });
}

}  // namespace fake
