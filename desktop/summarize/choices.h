// The summary modes the settings page offers: for each of the seven modes
// whether it is ready on this computer, what it does with the text and who
// receives it, and which mode is chosen now.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands/json.h"
#include "intelligence/intelligence.h"
#include "summarize/agent_link.h"
#include "summarize/config.h"
#include "summarize/endpoint.h"

namespace summarize {

struct SummaryChoice {
    std::string id;
    std::string state;  // "ready", "unavailable", "notSet", "notSignedIn", "notInstalled", "notAnswering", "refused"
    std::optional<std::string> version;
    std::string note;
    std::string statement;
    std::vector<std::string> sends_to;
    std::optional<std::vector<std::string>> model_aliases;  // agent modes only
};

struct SummaryPicker {
    std::string chosen;
    std::vector<SummaryChoice> choices;
};

// What the endpoint's probe found: nothing when it answers, else why not.
using EndpointSilence = std::optional<ProbeSilence>;
// The summary command's program when it is not on this computer
// (missing_program); nothing when it is, or when that cannot be told.
using CliAbsence = std::optional<std::string>;

// Probes the on-device model, the agents and the endpoint side by side,
// then describes every mode against the current settings. The endpoint is
// "ready" only when its server answered the probe; one that did not is
// "notAnswering", one that refused it (its key, say) "refused", both still
// choosable so that the address and key can be set. A
// command whose program is not on this computer is "notInstalled".
SummaryPicker choices();
// The same from what the probes found.
SummaryPicker choices_from(const intelligence::Availability & apple, const std::vector<AgentSeen> & agents,
                           const LlmConfig & config, const EndpointSilence & endpoint = std::nullopt,
                           const CliAbsence & cli_missing = std::nullopt);

commands::Json to_json(const SummaryPicker & picker);

}  // namespace summarize
