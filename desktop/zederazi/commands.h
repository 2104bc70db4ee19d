// Binds the system-audio commands: start_system_audio and stop_system_audio.
#pragma once

#include "commands/routes.h"

namespace zederazi {

void install_commands(commands::Routes & routes);

}  // namespace zederazi
