#include "summarize/agent_engine.h"

#include "i18n/i18n.h"

namespace summarize {

// Agent runs are not part of this build yet: the engine answers that, and
// starts nothing.
Outcome via_agent(const std::string &, const LlmConfig &, const std::string &, const Call &) {
    return Outcome::of(failed(i18n::message("native.shell.notAvailable", {{"command", "summarize"}})));
}

}  // namespace summarize
