#include "mcp/commands.h"

#include "mcp/bridge.h"
#include "mcp/running.h"
#include "mcp/server.h"
#include "services/config.h"

namespace mcp {

using commands::Json;
using commands::Outcome;
using commands::Request;

void install_commands(commands::Routes & r) {
    r.add("agent_bridge_set", [](Request & rq) {
        BridgeConfig c;
        c.authUrl = rq.string("authUrl");
        c.accountToken = rq.string("accountToken");
        c.serviceUrl = rq.string("serviceUrl");
        const bool start = rq.opt_bool("start").value_or(false);
        auto s = agent_bridge_set(c, start);
        return s ? Outcome::success() : Outcome::failure(s.error());
    });
    // The pairing in force as the page keeps it: the account web address
    // (the token's issuer) and the token; null while not paired.
    r.add("agent_bridge_get", [](Request &) {
        const BridgeState s = bridge_state();
        if (s.accountToken.empty()) return Outcome::success();
        Json j = Json::object();
        j["authUrl"] = s.authUrl;
        j["accountToken"] = s.accountToken;
        return Outcome::success(std::move(j));
    });
    // Starts the agent endpoint on the port of services.json (or answers the
    // port it already runs on).
    r.add("mcp_start", [](Request & rq) {
        auto port = start(rq.app(), services::load().mcpPort);
        return port ? Outcome::success(Json(*port)) : Outcome::failure(port.error());
    });
    r.add("mcp_status", [](Request &) {
        const auto port = RUNNING.get();
        Json j = Json::object();
        j["running"] = port.has_value();
        j["port"] = port ? *port : services::load().mcpPort;
        return Outcome::success(std::move(j));
    });
}

}  // namespace mcp
