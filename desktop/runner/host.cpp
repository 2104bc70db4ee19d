/*
 * Implements the program's host by forwarding to the mcp and agents functions. The constructor
 * fixes the service and a copy of the pairing config, which tool calls and the grant renewal then
 * use, while settings, services, program and run door are looked up anew on every call.
 */
#include "runner/host.h"

#include <cstdio>

#include "agents/status.h"
#include "mcp/bridge.h"
#include "mcp/grants.h"
#include "mcp/running.h"
#include "mcp/runs.h"

namespace runner {

LiveHost::LiveHost(std::string service)
    : service_(std::move(service)), pairing_(mcp::bridge_state().config().for_service(service_)) {}

CallResult LiveHost::call(std::string_view tool, const Json & arguments) {
    return mcp::call_tool_within(pairing_, tool, arguments, mcp::Clock::now() + std::chrono::seconds(30));
}

agents::HarnessSettings LiveHost::settings(Harness h) { return agents::load().of(h); }

Listing LiveHost::services(Harness h) { return agents::services(h, 0); }

std::optional<std::string> LiveHost::program(Harness h) { return agents::probe(h).program; }

std::optional<std::string> LiveHost::run_url(const std::string & run_id) {
    const auto port = mcp::RUNNING.get();
    if (!port) return std::nullopt;
    return mcp::run_door(*port, run_id);
}

std::filesystem::path LiveHost::workspace() { return agents::workspace(); }

harness::EnvPairs LiveHost::env(Harness h) { return agents::env_for(h, settings(h)); }

void LiveHost::before_join(bool others_live) {
    // A failed renewal is only logged and the join goes on; if the service refuses it, join_room
    // brings its own error.
    if (auto renewed = mcp::renew_grant_if_short(pairing_, others_live); !renewed)
        std::fprintf(stderr, "runner: the grant was not renewed before the join: %s\n", renewed.error().c_str());
}

}  // namespace runner
