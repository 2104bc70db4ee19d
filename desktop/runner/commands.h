// The room runner's place in the program: the commands local_agent_join,
// local_agent_leave and local_agent_runs, the end of every room agent at
// exit and when the pairing changes account, and the reaction to saved
// agent settings.
#pragma once

#include "commands/routes.h"

namespace runner {

void install_commands(commands::Routes & routes);

// Registers the exit, pairing-change and settings-save work; once per
// process (later calls do nothing).
void add_lifecycle_steps();

}  // namespace runner
