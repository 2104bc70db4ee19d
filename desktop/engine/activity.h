// The capture heartbeat and the time of the last decode: other parts ask
// whether either happened recently before they unload or remove the speech
// model.
#pragma once

#include <chrono>
#include <optional>

namespace engine {

using Clock = std::chrono::steady_clock;

// Records now as the last capture heartbeat (the capture_alive command).
void note_capture();

// Records now as the end of the last transcription (the decode path).
void note_decode();

// Whether a capture heartbeat or the end of a transcription lies less than
// `window` in the past; exactly `window` ago counts as not active.
bool capturing(Clock::duration window);

// The rule behind capturing() for one recorded time.
bool within(const std::optional<Clock::time_point> & last, Clock::time_point now, Clock::duration window);

}  // namespace engine
