// The secrets of the meeting-service link in the keychain: the pairing
// token (mcp/bridge) and the agent identity's seed (services/identity).
// Each is one item of the program (service: the application identifier); a
// run whose data folder is fixed by the launch keeps items of its own beside
// its own settings files.
#pragma once

#include <string_view>

#include "platform/keychain.h"

namespace services {

// The item named `name` for this run ("<name>" or "<name>@<data folder>").
platform::keychain::Item link_item(std::string_view name);

}  // namespace services
