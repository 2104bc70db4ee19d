// The harness self-test behind the agents pane's test button: runs the
// chosen agent for real through its own run door, asks it to list the
// tools it sees and to call find_format once, and turns what happened into
// one verdict for the user. Blocks the calling thread for up to a minute
// plus the probe; takes no desk lock, so it may run beside a desk job.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/check.h"
#include "harness/harness.h"

namespace desk {

// The test's verdict for the harness; never fails.
agents::CheckResult check(harness::Harness h);

// A tool name as the run server's tool: trimmed, without the
// "mcp__tavelle_ossler_run__" or "tavelle_ossler_run." prefix.
std::string run_tool_name(std::string_view name);

// The verdict on an agent's final text, given the tools it called, the
// run's trouble text and the run's tool set.
agents::CheckResult check_verdict(harness::Harness h, std::string_view final_text,
                                  const std::vector<std::string> & called, const std::optional<std::string> & trouble,
                                  const std::set<std::string> & run_tools);

// The verdict of a run without a final text, from its failure detail.
agents::CheckResult failure_verdict(harness::Harness h, const std::string & detail);

// The prompt the agent gets.
extern const char * const kTestPrompt;

}  // namespace desk
