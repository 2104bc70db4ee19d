// How long a run of samples lasts: the result times and the stream figures
// of the families are in milliseconds, their audio in samples.
#pragma once

#include <cstdint>

namespace transcribe::kit {

// Milliseconds of `samples` at `rate` samples a second, rounded down; 0 for a
// model without a rate.
inline int64_t samples_ms(int64_t samples, int32_t rate) { return rate > 0 ? samples * 1000 / rate : 0; }

}  // namespace transcribe::kit
