/*
 * Answers an empty identity text, whatever harness is asked about.
 */
#include "summarize/identity.h"

namespace summarize {

std::string agent_identity(std::string_view) { return {}; }

}  // namespace summarize
