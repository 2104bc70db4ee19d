// The agent engine: the section prompt answered by a local agent's
// command-line tool (Claude Code or Codex), run in a throw-away folder with
// no tools and no MCP servers.
#pragma once

#include <string>

#include "summarize/call.h"
#include "summarize/config.h"
#include "summarize/records.h"

namespace summarize {

Outcome via_agent(const std::string & harness, const LlmConfig & config, const std::string & prompt, const Call & call);

}  // namespace summarize
