// The refine commands: refine_start, refine_status and refine_cancel.
#pragma once

#include "commands/routes.h"

namespace refine {

void install_commands(commands::Routes & routes);

}  // namespace refine
