// Routes the vault commands to vault::commands (desktop/vault/).
#pragma once

#include "commands/routes.h"

namespace commands {

void install_vault_routes(Routes & routes);

}  // namespace commands
