// Binds launch_settings.
#pragma once

#include "commands/routes.h"

namespace launch {

void install_commands(commands::Routes & routes);

}  // namespace launch
