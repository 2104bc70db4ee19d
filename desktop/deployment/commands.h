// The deployment_get command.
#pragma once

#include "commands/routes.h"

namespace deployment {

void install_commands(commands::Routes & routes);

}  // namespace deployment
