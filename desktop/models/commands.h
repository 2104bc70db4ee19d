// The speech-model commands: speech_model_status, speech_model_download and
// speech_model_remove.
#pragma once

#include "commands/routes.h"

namespace models {

void install_commands(commands::Routes & routes);

}  // namespace models
