// The local agent commands: settings, status, tool services and self-test.
#pragma once

#include "commands/routes.h"

namespace agents {

void install_commands(commands::Routes & routes);

}  // namespace agents
