// The desk's place in the program: the command local_agent_desk, the
// self-test behind local_agents_check, the desk thread at start-up, and
// the cancel of the running desk job at exit and when the pairing changes.
#pragma once

#include "commands/routes.h"

namespace desk {

void install_commands(commands::Routes & routes);

// Registers the start-up, exit and pairing-change work and installs the
// self-test; once per process (later calls do nothing).
void add_lifecycle_steps();

}  // namespace desk
