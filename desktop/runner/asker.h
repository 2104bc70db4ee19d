// The owner test of a room question lives with the run checks of the agent
// endpoint (mcp/asker.h); the room runners use it under these names.
#pragma once

#include "mcp/asker.h"

namespace runner {

using mcp::asker_of;
using mcp::AskerStanding;

}  // namespace runner
