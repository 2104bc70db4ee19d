/*
 * Translates between the agents' own types and the plain strings and records that summaries use.
 */
#include "summarize/agent_link.h"

#include "agents/status.h"
#include "harness/harness.h"

namespace summarize {

std::string agent_identity(std::string_view id) {
    // An unknown id yields an empty text, not an error.
    const auto h = harness::from_id(id);
    return h ? agents::identity(*h) : std::string();
}

std::vector<AgentSeen> agent_statuses() {
    std::vector<AgentSeen> out;
    for (const auto & s : agents::status())
        out.push_back({std::string(harness::id(s.harness)), std::string(harness::display_name(s.harness)), s.installed,
                       s.signed_in, s.version});
    return out;
}

}  // namespace summarize
