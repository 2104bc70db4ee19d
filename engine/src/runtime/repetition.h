// The repetition guard: stops or trims a decode whose output has started to
// repeat one block of tokens.
#pragma once

#include <cstdint>
#include <vector>

#include "transcribe.h"

namespace transcribe {

// False when TRANSCRIBE_NO_REPETITION_GUARD was set at first use.
bool repetition_guard_enabled();

// During a decode: when the tail of `tokens` is enough copies of one block of
// 1..128 tokens (period p needs min(max(8p, 64), 192) tokens and at least 4
// copies), drops the repeats so one copy remains, logs at `level` and returns
// true. False otherwise (and always while the guard is disabled).
bool stop_on_repetition(std::vector<int32_t> & tokens, const char * tag, transcribe_log_level level);

// At a budget stop: the same test over periods 1..256 with a span of
// min(max(3p, 32), 768) tokens and at least 3 copies.
void trim_repetition_at_budget_stop(std::vector<int32_t> & tokens, const char * tag, transcribe_log_level level);

}  // namespace transcribe
