// How a room runner reaches the rest of the program: the meeting service's
// room tools, the agent settings and programs, the run door and the agent
// workspace. One host per joined room, shared by the runner and its
// threads; LiveHost is the program's own, tests put their own in its place.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "agents/services.h"
#include "agents/settings.h"
#include "commands/json.h"
#include "harness/harness.h"
#include "harness/launch.h"
#include "mcp/bridge.h"
#include "mcp/calls.h"

namespace runner {

using commands::Json;
using harness::Harness;

using CallResult = std::variant<Json, mcp::DoorError>;
using Listing = std::variant<agents::ServiceList, std::string>;

class Host {
public:
    virtual ~Host() = default;
    // Calls a tool of the room's meeting service.
    virtual CallResult call(std::string_view tool, const Json & arguments) = 0;
    // The harness's entry of agents.json, read afresh.
    virtual agents::HarnessSettings settings(Harness h) = 0;
    // The harness's own MCP services, listed afresh, or why not.
    virtual Listing services(Harness h) = 0;
    // The harness's program; none when it is not installed.
    virtual std::optional<std::string> program(Harness h) = 0;
    // The run door of a run id; none while the agent endpoint does not run.
    virtual std::optional<std::string> run_url(const std::string & run_id) = 0;
    virtual std::filesystem::path workspace() = 0;
    virtual harness::EnvPairs env(Harness h) = 0;
    // A run's deadline and the poll thread's tick.
    virtual std::chrono::milliseconds timeout() { return std::chrono::seconds(180); }
    virtual std::chrono::milliseconds tick() { return std::chrono::seconds(2); }
    // Before a join: renews the room service's grant when no other runner is live.
    virtual void before_join(bool others_live) = 0;
};

// The program's host, for the meeting service at `service`, under the
// pairing in force when it is made: once the device is unpaired or paired
// again, its calls fail instead of going out with the next account.
class LiveHost : public Host {
public:
    explicit LiveHost(std::string service);

    CallResult call(std::string_view tool, const Json & arguments) override;
    agents::HarnessSettings settings(Harness h) override;
    Listing services(Harness h) override;
    std::optional<std::string> program(Harness h) override;
    std::optional<std::string> run_url(const std::string & run_id) override;
    std::filesystem::path workspace() override;
    harness::EnvPairs env(Harness h) override;
    void before_join(bool others_live) override;

    const std::string & service() const { return service_; }

private:
    std::string service_;
    mcp::BridgeConfig pairing_;
};

}  // namespace runner
