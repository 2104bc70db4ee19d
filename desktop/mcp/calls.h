// Every call of the program to the meeting service: a REST call of its API,
// a local agent's JSON-RPC message forwarded to the service's /mcp, and a
// call of one of the service's MCP tools. Each takes the grant of its
// service (grants.h) as the bearer, keeps to a deadline and reads the
// service's refusals of the grant: an expired grant is dropped so that the
// next call mints a new one, an ended grant marks access revoked, and a
// bare 401 is reported without replaying the request.
//
// Blocking, on the caller's thread; no lock is held during a request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/json.h"
#include "mcp/bridge.h"
#include "mcp/door.h"
#include "platform/result.h"

namespace mcp {

using Json = commands::Json;

struct ServiceAnswer {
    std::uint16_t status = 0;
    Json body;  // null when empty or not JSON
};

struct Forwarded {
    std::uint16_t status = 0;
    std::string body;  // unchanged
};

// Why a tool call failed.
struct DoorError {
    enum class Kind {
        Unreachable,  // not reachable, too slow, grant refused or not mintable, not JSON; or not paired
        Denied,       // access revoked, or the service is not trusted
        Tool,         // the tool answered with an error
    } kind = Kind::Unreachable;
    std::string message;
    std::optional<std::string> code;    // the tool's "error" (Tool only)
    std::optional<std::string> status;  // the tool's "status" (Tool only)
};

enum class GrantLifecycle { Expired, Ended, NoRefusal };

// The pairing aimed at one service address: a paired one that names none
// gets the address of its deployment record, read once now.
BridgeConfig aimed(const BridgeConfig & config);

// GET (no body) or POST (JSON body) of service_url(config) + path, within 20 s.
platform::Result<ServiceAnswer> core_call(const BridgeConfig & config, std::string_view path,
                                          const std::optional<Json> & body);

// POSTs a JSON-RPC message (or batch) text to the service's /mcp unchanged;
// without a pairing it goes without a grant.
platform::Result<Forwarded> proxy_within(const BridgeConfig & config, const std::string & message,
                                         Clock::time_point deadline);

// Calls one tool of the service: its structured result (or the JSON of its
// first text), or why not.
std::variant<Json, DoorError> call_tool_within(const BridgeConfig & config, std::string_view tool, const Json & arguments,
                                               Clock::time_point deadline);

// call_tool_within with the pairing in force aimed at `service`, 30 s.
std::variant<Json, DoorError> call_tool_at(std::string_view service, std::string_view tool, const Json & arguments);

// Reads an answer (its status and body) for a refusal of the held grant
// that was used: an ended grant is dropped and access marked revoked, an
// expired grant or a bare 401 drops the grant, each only while the slot
// still holds that grant. The message when the call must fail.
std::optional<std::string> read_refusal(const BridgeConfig & config, long status, const std::string & body,
                                        const HeldGrant & held);

// What an answer text, or one refusal object, says about the grant used.
GrantLifecycle grant_lifecycle(std::string_view text);
GrantLifecycle refusal_lifecycle(const Json & value);

}  // namespace mcp
