// A summary call of a test's own, for handing to an engine directly, and
// its cancel while an engine runs.
#pragma once

#include <chrono>
#include <thread>

#include "summarize/call.h"

namespace ossler_test {

// A call with a control nobody has closed, the registry of child process
// groups, and a deadline `left` from now (a summary's whole limit unless
// given).
inline summarize::Call fresh_call(std::chrono::milliseconds left = summarize::kSummaryLimit) {
    return summarize::Call{harness::Control::create(), &harness::RUNS, summarize::Clock::now() + left};
}

// Closes the call's control `after` from now, as a person's cancel does, on
// a thread of its own for the caller to join.
inline std::thread closing_after(const summarize::Call & call, std::chrono::milliseconds after) {
    return std::thread([control = call.control, after] {
        std::this_thread::sleep_for(after);
        control->close(true);
    });
}

}  // namespace ossler_test
