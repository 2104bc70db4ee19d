#include "audio_lm/say.h"

#include <cstdarg>
#include <cstdio>

#include "core/log.h"

namespace transcribe::audio_lm {

void say(const char * fmt, ...) {
    if (!fmt) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", buf);
}

}  // namespace transcribe::audio_lm
