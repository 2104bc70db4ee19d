// The checks a family's entry points make before any work: is this session
// one of ours, and has its caller asked it to stop.
#pragma once

#include "core/model.h"

namespace transcribe::kit {

// True when `session` is a session of a model loaded through the table `ops`.
inline bool session_of(const transcribe_session * session, const ArchOps & ops) {
    return session && session->model && session->model->ops == &ops;
}

// Polls the abort callback; when it asks to stop, the session is marked
// aborted and the answer is true (the caller then returns its abort status).
inline bool stop_asked(SessionCore & s) {
    if (!s.abort_requested()) return false;
    s.aborted = true;
    return true;
}

}  // namespace transcribe::kit
