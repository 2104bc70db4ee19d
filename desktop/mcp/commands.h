// The commands of the meeting-service link kept in module mcp:
// agent_bridge_set, mcp_start, mcp_status, and agent_bridge_get (the page
// reads the stored pairing back at start; the keychain keeps the token
// across runs).
#pragma once

#include "commands/routes.h"

namespace mcp {

void install_commands(commands::Routes & routes);

}  // namespace mcp
