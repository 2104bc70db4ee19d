// The deployment_get command.
#pragma once

#include <functional>
#include <string>

#include "commands/routes.h"

namespace deployment {

// The account web address of the pairing in force (the agent endpoint's
// bridge state); the program's start-up supplies it.
using PairedAccount = std::function<std::string()>;

// deployment_get: of() for that address.
void install_commands(commands::Routes & routes, PairedAccount paired_account);

}  // namespace deployment
