// How a local agent is started, as one text (its command setting and the
// environment it runs with); the summary plan's revision covers it.
#pragma once

#include <string>
#include <string_view>

namespace summarize {

std::string agent_identity(std::string_view harness);

}  // namespace summarize
