// A bounded run of a short command (a probe, a service listing, an
// availability check): standard input empty, standard error discarded,
// standard output read whole. The child leads its own process group in the
// run registry, so application exit ends it; it never outlives the call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness/launch.h"
#include "harness/process_runner.h"

namespace agents {

struct Captured {
    std::string text;      // standard output; empty when it was not valid UTF-8
    bool success = false;  // exited normally with code 0
};

// Nothing when the program did not start, the registry refused, the time
// limit passed, the run was cancelled or the child could not be reaped.
std::optional<Captured> capture_in(const std::string & program, const std::vector<std::string> & args,
                                   const std::filesystem::path & folder, const harness::EnvPairs & env, int limit_seconds,
                                   harness::Runs & registry);

}  // namespace agents
