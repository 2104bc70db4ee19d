// The commands of the services module: services_config_get and
// services_config_set, and the agent identity whose seed stays in the
// keychain (agent_identity, agent_sign, agent_seed_forget): the interface
// gets the public key and the signatures of its meeting-agent manifest and
// of the gateway's challenges, never the seed.
#pragma once

#include "commands/routes.h"

namespace services {

void install_commands(commands::Routes & routes);

}  // namespace services
