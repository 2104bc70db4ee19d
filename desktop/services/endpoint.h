// How the services module reaches the local agent endpoint without owning
// it: the endpoint's module registers its start when the program builds its
// commands; until then starting it answers that it is not available.
#pragma once

#include <cstdint>
#include <functional>

#include "commands/app.h"
#include "platform/result.h"

namespace services {

// Starts the endpoint on the port (or answers the port it already runs
// on); the error text when it cannot.
using EndpointStart = std::function<platform::Status(const commands::AppHandle &, std::uint16_t port)>;

void set_endpoint_start(EndpointStart start);

// The registered start, or the not-available message naming mcp_start.
platform::Status start_endpoint(const commands::AppHandle & app, std::uint16_t port);

}  // namespace services
