// Logging a family's own texts: each is a printf format, and a null text
// means the event is not logged.
#pragma once

namespace transcribe::audio_lm {

// Logs the formatted text at error level (at most 1023 bytes); a null text
// logs nothing.
void say(const char * fmt, ...);

}  // namespace transcribe::audio_lm
