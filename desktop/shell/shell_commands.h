// Binds the commands whose work is the shell's own (open_url, engine_status).
#pragma once

#include "commands/routes.h"

namespace commands {

void install_shell_commands(Routes & routes);

}  // namespace commands
