// Binds the settings commands: owner name, interface language, the user's
// own addresses, speech-model choice and the summary settings writer.
#pragma once

#include "commands/routes.h"

namespace settings {

void install_commands(commands::Routes & routes);

}  // namespace settings
