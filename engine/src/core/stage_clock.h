// The clock behind the stage times a run reports (load_us, mel_us,
// encode_us, decode_us, step times, ...): the steady clock, in whole
// microseconds. Every stage time the engine reports is read from here.
#pragma once

#include <chrono>
#include <cstdint>

namespace transcribe::stage_clock {

using Clock = std::chrono::steady_clock;

// Microseconds since the clock's own origin; only differences mean anything.
inline int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

// Microseconds from t0 to now.
inline int64_t us_since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
}

}  // namespace transcribe::stage_clock
