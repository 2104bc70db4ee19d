// The secrets of the meeting-service link in the keychain: the pairing
// token (mcp/bridge) and the identity seed that the interface signs its
// meeting-agent manifest with. Each is one item of the program (service:
// the application identifier); a run whose data folder is fixed by the
// launch keeps items of its own beside its own settings files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/keychain.h"
#include "platform/result.h"

namespace services {

// The item named `name` for this run ("<name>" or "<name>@<data folder>").
platform::keychain::Item link_item(std::string_view name);

// The stored agent identity seed (base64url text of 32 bytes, no padding),
// nothing when none is stored, or the keychain's error text.
platform::Result<std::optional<std::string>> agent_seed_get();
// Stores a seed, replacing an earlier one; anything but the base64url text
// of 32 bytes is refused with "agent seed must be 32 bytes, base64url".
platform::Status agent_seed_set(std::string_view seed);
// Deletes the seed (the next attach makes a new identity); none stored is
// success.
platform::Status agent_seed_forget();

}  // namespace services
