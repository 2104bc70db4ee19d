// fake-service: a loopback stand-in for the online service, the account web
// app and the meeting service in one program.
//
//   fake-service [ADDRESS]  binds 127.0.0.1 (or the loopback ADDRESS) on a
//                           free port, prints its base address
//                           ("http://127.0.0.1:<port>") as the first line of
//                           standard output and serves until its standard
//                           input closes or it gets SIGTERM.
//
// Without a script it behaves as a small working service:
//   account web app  GET /api/deployment, GET /api/auth/token (pairing token
//                    -> account token), the device pairing of the interface
//                    (POST /api/auth/device/code and /device/token, GET
//                    /api/auth/get-session, POST /api/auth/sign-out)
//   meeting service  POST /api/grants, DELETE /api/grants/<id>, the assistant
//                    jobs (GET /api/me/assistant/jobs/next: the state's queue,
//                    204 when empty; POST /api/me/assistant/jobs/<id>:
//                    {"ok": true}), and POST /mcp (JSON-RPC: initialize,
//                    tools/list, tools/call with the scripted rooms' tools
//                    of room.cpp, batches, notifications)
// Grants are checked on every meeting-service call; a grant marked expired
// or ended is refused in the form the state names (see control.cpp).
//
// Tests steer it over HTTP under /_fake/ (control.cpp): scripted answers per
// method and path, the state (deployment record, accepted pairing tokens,
// tool list and tool results, refusal form), grant marks, and the request
// log. tests/fakes/service/fake_service.h starts it from C++ tests.
//
// Extending it: a new area gets its own file with a register_<area>(Fake &)
// function that adds routes with Fake::route (see main.cpp); its settings go
// into the state object, read with Fake::setting.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace fake {

using Json = nlohmann::ordered_json;
using Req = httplib::Request;
using Res = httplib::Response;
using Groups = std::vector<std::string>;  // what a route's pattern captured

// One scripted answer: served instead of the built-in behaviour.
struct Scripted {
    int status = 200;
    std::string body;          // sent as it is
    std::string content_type;  // "application/json" for JSON bodies
    std::vector<std::pair<std::string, std::string>> headers;
    int delay_ms = 0;          // waits before answering (time-out tests)
    int times = 1;             // how many requests it answers; 0: all from now on
};

struct Grant {
    std::string id, token, label, expires_at;
    Json scopes;
    std::string state = "live";  // live, expired, revoked, gone, opened, unknown
};

class Fake {
public:
    using Handler = std::function<void(const Req &, Res &, const Groups &)>;

    Fake();

    // Adds a route: method and a whole-path regular expression.
    void route(const std::string & method, const std::string & pattern, Handler handler);

    // The answer to one request: the log, a scripted answer, or a route.
    void handle(const httplib::Request & req, httplib::Response & res);

    std::string base;  // "http://127.0.0.1:<port>"

    // Everything below is guarded by `m`.
    std::mutex m;
    Json state;                 // see control.cpp for its members
    Json log = Json::array();   // one entry per request
    Json mcp_received = Json::array();  // every JSON-RPC message /mcp read (mcp.cpp)
    std::map<std::string, std::vector<Scripted>> scripts;  // "METHOD path" -> queue
    std::vector<Grant> grants;
    std::vector<std::string> account_tokens;  // issued by /api/auth/token
    std::map<std::string, std::string> device_codes;  // device code -> pairing token once approved
    int counter = 0;

    // A member of the state (call with `m` held).
    const Json & setting(const std::string & key);
    std::string next_id(const std::string & prefix);  // "<prefix>-<n>" (with `m` held)
    void reset();  // the built-in state, an empty log, no scripts (with `m` held)

private:
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
    };
    std::vector<Route> routes_;
};

// Helpers for routes.
void reply_json(httplib::Response & res, int status, const Json & body);
std::optional<std::string> bearer(const httplib::Request & req);
Json json_body(const httplib::Request & req);  // discarded value when no JSON

void register_control(Fake & f);
void register_account(Fake & f);
void register_grants(Fake & f);
void register_rest(Fake & f);
void register_mcp(Fake & f);
void register_room(Fake & f);

// The answer of a room tool call (with `m` held), or nothing for another tool.
std::optional<Json> room_tool(Fake & f, const std::string & name, const Json & arguments);

// The grant a meeting-service request carries, or the refusal already sent
// (nothing when there is no bearer and `optional` allows that).
// Call without `m` held.
enum class GrantCheck { Ok, NoBearer, Refused };
GrantCheck check_grant(Fake & f, const httplib::Request & req, httplib::Response & res, bool mcp, bool optional);

}  // namespace fake
