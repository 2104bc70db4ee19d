// Stopping a run its caller asked to stop: the one place that polls a
// session's abort callback and marks the session aborted. Loops that can run
// long (steps, batch items, windows, blocks) ask it once a round.
#pragma once

#include "core/model.h"

namespace transcribe {

// Polls the abort callback; when it asks to stop, the session is marked
// aborted and the answer is true (the caller then returns its abort status).
inline bool stop_asked(SessionCore & s) {
    if (!s.abort_requested()) return false;
    s.aborted = true;
    return true;
}

}  // namespace transcribe
