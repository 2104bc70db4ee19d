// The modules that bind command handlers: one line per module.
#include "commands/routes.h"
#include "commands/shell_commands.h"
#include "commands/vault_routes.h"
#include "hardware/commands.h"
#include "launch/commands.h"
#include "settings/commands.h"
#include "twin/twin.h"

namespace commands {

void install_all(Routes & routes) {
    commands::install_shell_commands(routes);
    commands::install_vault_routes(routes);
    hardware::install_commands(routes);
    launch::install_commands(routes);
    settings::install_commands(routes);
    twin::install_commands(routes);
}

}  // namespace commands
