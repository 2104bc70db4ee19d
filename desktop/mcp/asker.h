// The owner test of a room question: whether the person who asked may still
// ask this agent (a connected human of the same user as the agent's owner)
// and whether that person hosts or moderates the room. Pure; any thread.
// The room runners (runner/) and the run checks here both ask it.
#pragma once

#include <string_view>

#include "commands/json.h"

namespace mcp {

struct AskerStanding {
    bool owner = false;  // the asker is the agent's owner and may ask it
    bool host = false;   // the asker is a host or moderator of the room
};

// From the room's "participants" object (participant id -> record), the
// agent's own participant id and the asker's.
AskerStanding asker_of(const commands::Json & participants, std::string_view agent, std::string_view asker);

}  // namespace mcp
