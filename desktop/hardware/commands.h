// Binds machine_profile.
#pragma once

#include "commands/routes.h"

namespace hardware {

void install_commands(commands::Routes & routes);

}  // namespace hardware
