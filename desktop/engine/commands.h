// Binds the speech-model commands: transcribe_chunk and capture_alive
// (engine_status is answered by the shell's own table).
#pragma once

#include "commands/json.h"
#include "commands/routes.h"
#include "engine/transcript_text.h"

namespace engine {

void install_commands(commands::Routes & routes);

// The Transcript reply: {"text", "words": [{"w", "t0", "t1"}]}.
commands::Json transcript_json(const Decoded & d);

}  // namespace engine
