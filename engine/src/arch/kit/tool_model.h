// The last load step of a side tool (language identification, voice
// activity): the weights it derives from the file's, then what it reports.
#pragma once

#include <cstdint>

#include "core/log.h"
#include "transcribe.h"

namespace transcribe::kit {

// `derive(m)` builds the derived weights (a failure is logged as "<tag>:
// derived weight allocation failed" and returned); then the model takes its
// `role` and reports bit 0x08 of its features like every loaded model.
template <class Model, class Derive>
transcribe_status finish_tool_model(Model & m, const char * tag, uint32_t role, Derive derive) {
    const transcribe_status st = derive(m);
    if (st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: derived weight allocation failed", tag);
        return st;
    }
    m.roles = role;
    m.caps.features |= 0x08;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::kit
