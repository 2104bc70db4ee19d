// The words of a desk job: the tool switches of its run, the prompt the
// agent reads, and the answer object read back from the agent's final text.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "agents/services.h"
#include "agents/settings.h"
#include "commands/json.h"
#include "harness/harness.h"
#include "harness/launch.h"
#include "platform/result.h"

namespace desk {

using commands::Json;
using harness::Harness;

// A listing of the harness's own MCP services: the list, or why there is none.
using Listing = std::variant<agents::ServiceList, std::string>;

// The tool switches of a run: the services the settings turn on (and every
// other listed one refused), the read-only folder (Claude Code only) and the
// web switch. No listing means no services. The listing's failure text, or
// a service named so that it cannot be told apart, is the error.
platform::Result<harness::Switches> switches_for(Harness h, const agents::HarnessSettings & settings,
                                                 const std::optional<Listing> & listing);

// "elements, find_format, ..., the service \"x\", read-only files in the
// working folder, web search and web fetch": what the prompt says a run can use.
std::string tools_text(const std::set<std::string> & tools, const harness::Switches & switches);

// The prompt of a desk job for the display name and the tools text.
std::string desk_prompt(std::string_view name, std::string_view tools, const Json & job);

// The answer object {answer, draft?, picks} of an agent's final text, or
// nothing when the text holds no usable one (also when it nests deeper than
// the link reads, mcp/rpc.h).
std::optional<Json> desk_answer(std::string_view final_text);

// A path segment with everything but unreserved characters percent-encoded.
std::string path_segment(std::string_view text);

}  // namespace desk
