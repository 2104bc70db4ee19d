// The plugin commands: plugin_list, plugin_install, plugin_cancel and
// plugin_remove.
#pragma once

#include "commands/routes.h"

namespace plugins {

void install_commands(commands::Routes & routes);

}  // namespace plugins
