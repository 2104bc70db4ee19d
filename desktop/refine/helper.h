// Worker programs of the refine steps: finding one beside the program's
// executable, and running one to its end in a process group of its own
// while its standard error is read as JSON frames of progress and errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/helper_programs.h"
#include "refine/jobs.h"

namespace refine {

// Where a worker program is (platform/helper_programs.h).
using platform::find_helper;

enum class WorkerFailure { Cancelled, Failed, OutOfTime };

// What the standard-error reader gathered: the failure codes of all error
// frames in order, and the count of other lines that said something.
struct HelperStderr {
    std::vector<std::string> errors;
    uint64_t others = 0;
    // "<codes joined with ", " or "no error frame">; <others> other lines of its stderr were not read"
    std::string note() const;
};

// One line of a worker's standard error read as a frame.
struct HelperFrame {
    bool is_error = false;
    double progress = 0.0;  // a progress frame
    std::string code;       // an error frame: one of the known codes or "unknown"
};

std::optional<HelperFrame> helper_frame(std::string_view line);

using ProgressHandler = std::function<void(double)>;

// Reads the stream to its end (or a read error), calling the handler with
// each progress value; closes the descriptor.
HelperStderr read_helper_stderr(int fd, const ProgressHandler & progress);

// The worker's whole standard output, or why it has none.
using HelperRun = std::variant<std::string, WorkerFailure>;

// Runs the worker with each argument as one argument (no shell), its
// standard output and standard error piped, in a process group of its own
// that is recorded as the job's group while it runs. Polls every 50 ms for
// the cancel flag, the deadline and the worker's end; on a cancel or the
// deadline the whole group is killed and the worker reaped. The handler is
// called on the reader's thread, and never after this returns.
HelperRun run_helper_until(const std::filesystem::path & worker, const std::vector<std::string> & args,
                           const CancelFlag & cancel, std::optional<MonoClock::time_point> deadline,
                           const std::string & job_id, const ProgressHandler & progress);

namespace testing {
using platform::testing::set_helper_folder;
// Replaces how long the readers may go without a sign of life once the
// worker's group is gone (none: the real bound), and calls `passed` on the
// runner's thread each time that bound passes with a reader unfinished.
void set_readers_wait(std::optional<std::chrono::milliseconds> limit, std::function<void()> passed = {});
}  // namespace testing

}  // namespace refine
