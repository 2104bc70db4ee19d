// Binds the settings commands: owner name, interface language, the user's
// own addresses, speech-model choice and the summary settings writer.
#pragma once

#include "commands/routes.h"
#include "settings/stt.h"

namespace settings {

// `usable_model` judges a model file before stt_pick_model stores it (the
// engine's look; the program's start-up supplies it).
void install_commands(commands::Routes & routes, ModelFileCheck usable_model);

}  // namespace settings
