// The search path that commands and agent programs run with.
#pragma once

#include <string>

namespace harness {

// The usual per-user bin folders, the system-wide ones, then the current
// PATH (when it is valid UTF-8).
std::string cli_path();

}  // namespace harness
