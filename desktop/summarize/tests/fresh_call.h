// A summary call of a test's own, for handing to an engine directly.
#pragma once

#include <chrono>

#include "summarize/call.h"

namespace ossler_test {

// A call with a control nobody has closed, the registry of child process
// groups, and a deadline `left` from now (a summary's whole limit unless
// given).
inline summarize::Call fresh_call(std::chrono::milliseconds left = summarize::kSummaryLimit) {
    return summarize::Call{harness::Control::create(), &harness::RUNS, summarize::Clock::now() + left};
}

}  // namespace ossler_test
