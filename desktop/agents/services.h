// The MCP servers (tool services) each harness keeps in its own
// configuration: listed by the harness program, cached raw, and classified
// so that this system's own endpoints and the meeting service's MCP
// endpoint are never offered as the owner's tools.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "harness/harness.h"
#include "platform/url.h"

namespace agents {

using harness::Harness;

struct Service {
    std::string name;    // the server's name in the harness's configuration
    std::string target;  // an address or a command line
    bool operator==(const Service &) const = default;
};

nlohmann::ordered_json to_json(const Service & service);

struct ServiceList {
    std::vector<Service> services;       // not this system's own, in the harness's order
    std::vector<std::string> own_names;  // recognised as this system's own
    std::vector<std::string> all_names() const;
};

// Recognises this system's own entries: the meeting-service base addresses
// known to this device and the ports of the local agent endpoint: the one
// services.json names and, while it runs, the one it is bound to (a moved
// port counts only at its next start).
struct Tavelle {
    std::vector<platform::Url> services;
    std::uint16_t mcp_port = 4545;
    std::optional<std::uint16_t> running_port;

    // Built from address texts (those that do not parse are dropped).
    static Tavelle with(const std::vector<std::string> & service_addresses, std::uint16_t mcp_port,
                        std::optional<std::uint16_t> running_port = std::nullopt);
};

// Where the recogniser's values come from. The meeting-service link sets
// this when it starts; until then the launch's service address and the
// agent endpoint's default port are used.
void set_tavelle_source(std::function<Tavelle()> source);
Tavelle current_tavelle();

// The harness's services, from a listing at most `max_age_seconds` old or a
// fresh one; or the message why there is none (a listing program that ended
// in failure without listing anything gives one and is not kept).
std::variant<ServiceList, std::string> services(Harness h, int max_age_seconds);
// Empties the listing cache (after the agent settings were saved).
void forget_listings();

std::vector<Service> parse_claude_list(const std::string & output);
std::vector<Service> parse_codex_list(const std::string & output);

bool is_tavelle(const Service & service, const Tavelle & tavelle);
// Whether the host of an address is this computer.
bool is_this_computer(const platform::Url & url);
// The host as compared between addresses; nothing without a host.
std::optional<std::string> host_key(const platform::Url & url);

}  // namespace agents
