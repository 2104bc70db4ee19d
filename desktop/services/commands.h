// The commands of the services module: services_config_get and
// services_config_set, and the agent identity seed in the keychain
// (agent_seed_get, agent_seed_set, agent_seed_forget), which the interface
// signs its meeting-agent manifest with.
#pragma once

#include "commands/routes.h"

namespace services {

void install_commands(commands::Routes & routes);

// The link's start-up steps in the shell's setup sequence: the autostart of
// the servers and the refresh of the deployment record.
void add_setup_steps();

}  // namespace services
