// services.json: whether the browser view and the local agent endpoint
// start with the program, and the endpoint's port. Read afresh on every
// use; a missing or invalid file means the defaults (no partial use of its
// valid keys). Written whole and atomically; a change counts at the next
// launch (the port: the next time the endpoint starts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app.h"
#include "commands/json.h"
#include "platform/result.h"

namespace services {

struct ServicesConfig {
    bool twinServer = false;
    bool mcpServer = false;
    std::uint16_t mcpPort = 4545;
    bool operator==(const ServicesConfig &) const = default;
};

// {"twinServer", "mcpServer", "mcpPort"} in that order.
commands::Json to_json(const ServicesConfig & c);

// The record of a JSON value: an object (keys optional, others ignored) or
// an array in field order (at most three). Throws commands::TypeMismatch
// with the JSON reader's message when it is not the record.
ServicesConfig from_json(const commands::Json & value);

// The record of a file's text; nothing when invalid (no JSON, a key twice,
// a wrong type, a port outside 0 to 65535, a fourth array element).
std::optional<ServicesConfig> parse(std::string_view text);

ServicesConfig load();

// Creates the data folder, then replaces services.json; starts nothing.
platform::Status services_config_set(const ServicesConfig & config);

// Once, from the setup sequence: starts the browser view and the agent
// endpoint on threads of their own when the file asks for them.
void autostart(const commands::AppHandle & app);

}  // namespace services
