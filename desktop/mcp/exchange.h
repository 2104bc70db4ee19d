// What the agent endpoint does with one request body: one JSON-RPC message
// or a batch. Each message is planned in order: a message that is no
// JSON-RPC message gets an "Invalid Request" error of its own; ping is
// answered here; a call of a local tool runs at once; everything else goes
// to the meeting service's /mcp in one forward, whose answers are matched
// back by id. The service's initialize and tools/list answers are merged
// with the local ones (its tools first, then the local tools; a service
// tool named like a local one is listed as service_<name>). When the
// service cannot be reached, initialize and tools/list are answered locally
// and forwarded calls get an error.
//
// The whole request has one deadline: a local tool works within it, and a
// message whose turn comes after it is answered with an error instead of
// being run, so a large batch ends in time as well.
//
// Stateless between requests; runs on the request's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/bridge.h"
#include "mcp/door.h"
#include "mcp/rpc.h"

namespace mcp {

using Folders = std::vector<std::filesystem::path>;

// The decision for one message.
struct Plan {
    enum class Kind {
        Local,       // `message` is the finished answer
        Plain,       // forward `message`, pass the service's answer on
        Initialize,  // forward `message`, merge the answer
        ToolsList,   // forward `message`, merge the answer
        Dropped,     // neither answered nor forwarded
    } kind = Kind::Local;
    RpcJson message;
};

inline constexpr const char * kProtocolVersion = "2025-06-18";

// The scope of the run whose door a request came through (runs.h), with its
// id; the request works on its own copy of the scope.
struct RunScope;
struct DoorRun {
    RunScope & scope;
    const std::string & id;
};

Exchanged exchange(const BridgeConfig & pairing, const Folders & folders, std::string_view body,
                   std::optional<DoorRun> run, Clock::time_point deadline);

// The plan of one valid message at the plain door; a local tool runs now,
// within `deadline`.
Plan plan_one(const RpcJson & message, const Folders & folders, Clock::time_point deadline);

// The local answers: initialize (with the service's failure, when it could
// not be reached) and tools/list with the local tools alone.
RpcJson local_initialize(const RpcJson & message, const std::optional<std::string> & failure);
RpcJson local_tools_list(const RpcJson & message);

// The service's tools (renamed where they collide), then the local ones.
RpcJson merged_tools(const RpcJson & service_tools);
// The tools whose name is in `names`, in order.
RpcJson only_listed(const RpcJson & tools, const std::set<std::string> & names);

}  // namespace mcp
