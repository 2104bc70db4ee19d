// Reporting an allocation that failed: the message at error level, then
// TRANSCRIBE_STATUS_OUT_OF_MEMORY for the caller to hand back.
#pragma once

#include "core/log.h"
#include "transcribe.h"

namespace transcribe::kit {

// `message` as it stands.
inline transcribe_status oom(const char * message) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", message);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

// "<where>: <what> — out of memory."
inline transcribe_status oom(const char * where, const char * what) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s — out of memory.", where, what);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

}  // namespace transcribe::kit
