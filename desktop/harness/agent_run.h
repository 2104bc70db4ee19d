// Running one prepared agent command line and reading its answer. Claude
// Code and Codex write one JSON event per line; the parsers look only at the
// few kinds they know, skip everything else and never fail. When there is no
// usable answer, a failure detail is built from the stream and from
// standard error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "harness/harness.h"
#include "harness/launch.h"
#include "harness/process_runner.h"

namespace harness {

// A run that produced an answer.
struct Ran {
    std::string answer;               // as the agent wrote it, not trimmed
    std::vector<std::string> tools;   // tools the agent called, in order, repeats kept
    bool exited = false;              // ended normally (not by a signal)
    int exit_code = 0;                // its code when exited
    std::chrono::milliseconds elapsed{0};
};

enum class NotRunKind { Failed, TimedOut, Cancelled };

// A run without an answer.
struct NotRun {
    NotRunKind kind = NotRunKind::Failed;
    std::string detail;  // failed: why (at most 2048 bytes); empty otherwise
    std::vector<std::string> tools;
    bool exited = false;
    int exit_code = 0;
    std::chrono::milliseconds elapsed{0};
};

using RunOutcome = std::variant<Ran, NotRun>;

// Runs the program with the launch's arguments, folder and environment, the
// prompt on standard input, under the control and the registry.
RunOutcome run_in(Harness h, const std::string & program, const Launch & launch, std::string_view input,
                  std::chrono::milliseconds limit, const ControlRef & control, Runs & registry);

struct Parsed {
    std::optional<std::string> answer;
    std::vector<std::string> tools;
};

Parsed parse_claude(std::string_view output);
Parsed parse_codex(std::string_view output, const std::optional<std::string> & answer_file);

// The failure detail of a run without an answer: Claude Code's error
// results, then the end of standard error, joined with " | ".
std::string failure_detail(Harness h, std::string_view output, std::string_view stderr_bytes);

// The detail of a run whose program could not be started.
inline constexpr std::string_view kNotStarted = "the harness could not be started";

}  // namespace harness
