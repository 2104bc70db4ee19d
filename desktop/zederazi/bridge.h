// The system-audio bridge: runs the worker `tapwell` (found beside the
// running executable), which writes the computer's sound output as 16 kHz
// mono 16-bit samples, and forwards every 250 ms block to the page as the
// events "sys-level" {"v"} and "sys-pcm" {"b64"}. At most one worker runs.
// A start answers only once the worker captures, so a worker that cannot
// record fails the start with its reason; one that later ends by itself is
// replaced by the next start.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "commands/app.h"
#include "platform/result.h"

namespace zederazi {

// Starts the worker and waits until it captures. When a worker runs
// already, the answer of the start that launched it (at once when that one
// has answered); a worker that ended by itself is replaced. Fails with
// a message when the program is missing or cannot start, or when it ends
// (or stays silent past the start limit) before capturing; the message
// carries its exit status and the last lines of its standard error.
platform::Status start(commands::AppHandle app);

// Kills the running worker, if any, and waits for it.
void stop();

// The program start() runs: `tapwell` in the folder of the running
// executable, or none when that folder cannot be read.
std::optional<std::filesystem::path> program_path();

namespace testing {
// Looks for `tapwell` in `dir` instead of the executable's folder (none:
// back to the executable's folder).
void set_program_dir(std::optional<std::filesystem::path> dir);
// How long start() waits for the worker to capture (default 10 s).
void set_start_limit(std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace zederazi
