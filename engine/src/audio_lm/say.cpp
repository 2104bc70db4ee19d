/*
 * Hands printf-style arguments on as a va_list to the core logger's error level.
 */
#include "audio_lm/say.h"

#include <cstdarg>

#include "core/log.h"

namespace transcribe::audio_lm {

void say(const char * fmt, ...) {
    if (!fmt) return;
    va_list ap;
    va_start(ap, fmt);
    log_vmsg(TRANSCRIBE_LOG_ERROR, fmt, ap);
    va_end(ap);
}

}  // namespace transcribe::audio_lm
