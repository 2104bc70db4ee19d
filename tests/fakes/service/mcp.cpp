// The meeting service's MCP endpoint: JSON-RPC 2.0 over POST /mcp, one
// message or a batch; initialize, tools/list (the state's "tools") and
// tools/call (the state's "toolResults"); notifications get no answer.
//
// It is as lax as a service may be, so that tests see what got through to
// it: a batch inside a batch is read as more messages, and a tools/call
// without an id is carried out all the same (only its answer is left out).
// Every message it read is recorded, in order (GET /_fake/mcp).
#include "fake.h"

namespace fake {

namespace {

Json error(const Json & id, int code, const std::string & message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// The answer to one message, or nothing for a notification.
std::optional<Json> answer(Fake & f, const Json & msg) {
    if (!msg.is_object() || !msg.contains("method") || !msg["method"].is_string())
        return error(msg.is_object() && msg.contains("id") ? msg["id"] : Json(nullptr), -32600, "Invalid Request");
    const Json id = msg.value("id", Json(nullptr));
    const std::string method = msg["method"];
    const Json params = msg.value("params", Json::object());
    std::lock_guard lock(f.m);
    if (!msg.contains("id") && method != "tools/call") return std::nullopt;
    if (method == "initialize") {
        const std::string version = params.is_object() ? params.value("protocolVersion", "2025-06-18") : "2025-06-18";
        return Json{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"result",
                     {{"protocolVersion", version},
                      {"capabilities", {{"tools", {{"listChanged", false}}}}},
                      {"serverInfo", {{"name", "fake-tavelle"}, {"version", "1.0"}}}}}};
    }
    if (method == "tools/list") return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"tools", f.setting("tools")}}}};
    if (method == "tools/call") {
        const std::string name = params.is_object() ? params.value("name", "") : "";
        const Json & results = f.setting("toolResults");
        if (results.is_object() && results.contains(name)) {
            const Json & r = results[name];
            if (r.is_object() && r.contains("rpcError")) return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", r["rpcError"]}};
            return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", r}};
        }
        const Json arguments = params.is_object() ? params.value("arguments", Json::object()) : Json::object();
        if (auto r = room_tool(f, name, arguments)) return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", *r}};
        return Json{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"result", {{"isError", true}, {"content", {{{"type", "text"}, {"text", "Unknown tool: " + name}}}}}}};
    }
    return error(id, -32601, "Method not found");
}

// The messages of a body: a batch's items, the items of a batch inside it,
// and so on.
void flatten(const Json & body, std::vector<Json> & out) {
    if (!body.is_array()) return out.push_back(body);
    for (const auto & m : body) flatten(m, out);
}

}  // namespace

void register_mcp(Fake & f) {
    f.route("GET", "/_fake/mcp", [&f](const Req &, Res & res, const Groups &) {
        std::lock_guard lock(f.m);
        reply_json(res, 200, f.mcp_received);
    });
    f.route("POST", "/mcp", [&f](const Req & req, Res & res, const Groups &) {
        bool anonymous = false;
        {
            std::lock_guard lock(f.m);
            anonymous = f.setting("anonymousMcp") == true;
        }
        if (check_grant(f, req, res, true, anonymous) == GrantCheck::Refused) return;
        const Json body = json_body(req);
        if (body.is_discarded()) return reply_json(res, 400, error(nullptr, -32700, "Parse error"));
        std::vector<Json> messages;
        flatten(body, messages);
        {
            std::lock_guard lock(f.m);
            for (const auto & m : messages) f.mcp_received.push_back(m);
        }
        Json out = Json::array();
        for (const auto & m : messages)
            if (auto a = answer(f, m); a && (!m.is_object() || m.contains("id"))) out.push_back(std::move(*a));
        if (out.empty()) {
            res.status = 202;
            return;
        }
        reply_json(res, 200, body.is_array() ? out : out[0]);
    });
}

}  // namespace fake
