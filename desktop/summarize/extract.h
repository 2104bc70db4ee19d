// The plain extract: the engine that needs no model. It copies the start
// of the transcript and picks lines that sound like commitments. It never
// fails and never sends the text anywhere.
#pragma once

#include <vector>

#include "summarize/records.h"

namespace summarize {

inline constexpr const char * kExtractEngine = "plain extract";

SummaryOut heuristic(const std::vector<Line> & lines);

}  // namespace summarize
