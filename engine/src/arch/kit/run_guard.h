// The checks a family's entry points make before any work: is this session
// one of ours, and has its caller asked it to stop (core's stop_asked, under
// the kit's name).
#pragma once

#include "core/model.h"
#include "core/stop_asked.h"

namespace transcribe::kit {

// True when `session` is a session of a model loaded through the table `ops`.
inline bool session_of(const transcribe_session * session, const ArchOps & ops) {
    return session && session->model && session->model->ops == &ops;
}

using transcribe::stop_asked;

}  // namespace transcribe::kit
