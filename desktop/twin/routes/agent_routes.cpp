// The agent endpoint, the deployment record, local agents and trusted
// services.
#include "twin/routes/route.h"

namespace twin::routes {

namespace {

Json texts(const Json & body, std::string_view key) {
    Json out = Json::array();
    if (!body.is_object()) return out;
    auto it = body.find(key);
    if (it == body.end() || !it->is_array()) return out;
    for (const auto & item : *it)
        if (item.is_string()) out.push_back(item);
    return out;
}

platform::Status agent(Ctx & c) {
    if (c.is("GET")) return answer(c, call(c, "mcp_status"), 500);
    if (c.is("POST"))
        return answer_with(c, call(c, "mcp_start"), 500,
                           [](const Json & port) { return Json{{"running", true}, {"port", port}}; });
    if (!c.is("PUT")) return not_allowed(c);
    platform::Status out;
    auto body = json_body(c, out);
    if (!body) return out;
    bool start = false;
    if (body->is_object())
        if (auto s = body->find("start"); s != body->end() && s->is_boolean()) start = s->get<bool>();
    // The account token goes on to the bridge, which keeps it in the keychain.
    Json args{{"authUrl", text(*body, "authUrl")},
              {"accountToken", text(*body, "accountToken")},
              {"serviceUrl", text(*body, "serviceUrl")},
              {"start", start}};
    return answer_with(c, call(c, "agent_bridge_set", std::move(args)), 500, ok_record);
}

// The agent identity, for a page that signs its meeting manifest and the
// gateway's challenges in an ordinary browser: the public key and signatures
// only; the seed stays in the keychain. The view's cookie guards them.
platform::Status agent_identity(Ctx & c) {
    // ?peek=1: what the keyring tells without asking anybody (the settings page shows it).
    if (c.is("GET")) return answer(c, call(c, "agent_identity", c.query("peek") == "1" ? Json{{"peek", true}} : Json::object()), 500);
    if (c.is("DELETE")) return answer_with(c, call(c, "agent_seed_forget"), 500, ok_record);
    return not_allowed(c);
}

platform::Status agent_sign(Ctx & c) {
    if (!c.is("POST")) return not_allowed(c);
    platform::Status out;
    auto body = json_body(c, out);
    if (!body) return out;
    return answer(c, call(c, "agent_sign", Json{{"bytes", text(*body, "bytes")}}), 400);
}

// The pairing the back end keeps in the keychain, for a page in an ordinary
// browser that holds no token after a reload; null while not paired. Only the
// view's cookie opens it, as with the seed; the token never goes to a log.
platform::Status agent_bridge(Ctx & c) {
    if (!c.is("GET")) return not_allowed(c);
    return answer(c, call(c, "agent_bridge_get"), 500);
}

platform::Status local_agents(Ctx & c) {
    const std::string_view p = c.path();
    if (c.is("GET")) {
        if (p == "/api/local-agents") return answer(c, call(c, "local_agents_status"), 500);
        if (p == "/api/local-agents/runs") {
            // A program without room agents has no runs: the list is empty.
            if (!c.services.routes || !c.services.routes->find("local_agent_runs")) return ok_json(c.ex, Json::array());
            return answer(c, call(c, "local_agent_runs"), 500);
        }
        if (p == "/api/local-agents/settings") return answer(c, call(c, "local_agents_settings_get"), 500);
        if (p == "/api/local-agents/services")
            return answer(c, call(c, "local_agents_services", Json{{"harness", c.query("harness").value_or("")}}), 400);
        return not_found(c);
    }
    if (c.is("POST") && p == "/api/local-agents/check")
        return answer(c, call(c, "local_agents_check", Json{{"harness", c.query("harness").value_or("")}}), 400);
    const bool post = c.is("POST");
    const bool known = (post && (p == "/api/local-agents/join" || p == "/api/local-agents/leave" ||
                                 p == "/api/local-agents/desk")) ||
                       (c.is("PUT") && p == "/api/local-agents/settings");
    if (!known) return not_found(c);
    platform::Status out;
    if (p == "/api/local-agents/settings") {
        // The settings record: a body that does not fit it (a member given
        // twice included) is refused with the record reader's words.
        auto body = record_body(c, out);
        if (!body) return out;
        return answer(c, call(c, "local_agents_settings_set", commands::Payload::one_argument("settings", std::move(*body))),
                      400);
    }
    auto body = json_body(c, out);
    if (!body) return out;
    if (p == "/api/local-agents/join") {
        Json args{{"sessionId", text(*body, "sessionId")},
                  {"harness", text(*body, "harness")},
                  {"topics", texts(*body, "topics")},
                  {"commands", texts(*body, "commands")},
                  {"service", text(*body, "service")}};
        return answer(c, call(c, "local_agent_join", std::move(args)), 400);
    }
    if (p == "/api/local-agents/leave")
        return answer_with(c, call(c, "local_agent_leave", Json{{"sessionId", text(*body, "sessionId")}}), 500, ok_record);
    return answer_with(c, call(c, "local_agent_desk", Json{{"service", text(*body, "service")}}), 400, ok_record);
}

platform::Status service_trust(Ctx & c) {
    const std::string_view p = c.path();
    if (c.is("GET") && p == "/api/service-trust")
        return answer(c, call(c, "service_trust", Json{{"service", c.query("service").value_or("")}}), 400);
    if (c.is("GET") && p == "/api/service-trust/list") return answer(c, call(c, "service_trust_list"), 500);
    if (c.is("POST") && p == "/api/service-trust") {
        platform::Status out;
        auto body = json_body(c, out);
        if (!body) return out;
        return answer_with(c, call(c, "service_trust_approve", Json{{"service", text(*body, "service")}}), 400,
                           [](const Json & origin) { return Json{{"ok", true}, {"origin", origin}}; });
    }
    if (c.is("POST") && p == "/api/service-trust/in-view")
        return answer_with(c, call(c, "service_trust_ask_in_view"), 500, ok_record);
    if (c.is("DELETE") && p == "/api/service-trust")
        return answer_with(c, call(c, "service_trust_forget", Json{{"origin", c.query("origin").value_or("")}}), 500,
                           ok_record);
    return not_found(c);
}

}  // namespace

Taken agent_routes(Ctx & c) {
    const std::string_view p = c.path();
    if (p == "/api/agent") return agent(c);
    if (p == "/api/agent/identity") return agent_identity(c);
    if (p == "/api/agent/sign") return agent_sign(c);
    if (p == "/api/agent/bridge") return agent_bridge(c);
    if (p == "/api/deployment" && c.is("GET")) return answer(c, call(c, "deployment_get"), 500);
    if (p.starts_with("/api/local-agents")) return local_agents(c);
    if (p.starts_with("/api/service-trust")) return service_trust(c);
    return std::nullopt;
}

}  // namespace twin::routes
