#include "summarize/agent_link.h"

namespace summarize {

std::string agent_identity(std::string_view) { return {}; }

std::vector<AgentSeen> agent_statuses() { return {{"claude-code", "Claude Code", false, false, std::nullopt}, {"codex", "Codex", false, false, std::nullopt}}; }

}  // namespace summarize
