// What summaries need of the local agents: the text that identifies how an
// agent is started (the plan's revision covers it) and the agents' status
// for the summary choices.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace summarize {

std::string agent_identity(std::string_view harness);

struct AgentSeen {
    std::string id;    // "claude-code" or "codex"
    std::string name;  // "Claude Code" or "Codex"
    bool installed = false;
    bool signed_in = false;
    std::optional<std::string> version;
};

// Both agents, Claude Code first.
std::vector<AgentSeen> agent_statuses();

}  // namespace summarize
