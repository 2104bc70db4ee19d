// Binds the summary commands: summarize, summarize_cancel, summary_choices,
// and the summary settings reply llm_config_get (its plan and recipients
// come from the summary plan).
#pragma once

#include "commands/routes.h"

namespace summarize {

void install_commands(commands::Routes & routes);

// The llm_config_get reply.
commands::Json llm_config_reply();

}  // namespace summarize
