// The checks a family's entry points make before any work: is this session
// one of ours, is its model ready to run, and has its caller asked it to stop
// (core's stop_asked, under the kit's name).
#pragma once

#include <cstdint>

#include "core/model.h"
#include "core/stop_asked.h"

namespace transcribe::kit {

// True when `session` is a session of a model loaded through the table `ops`.
inline bool session_of(const transcribe_session * session, const ArchOps & ops) {
    return session && session->model && session->model->ops == &ops;
}

using transcribe::stop_asked;

// The model of `session`, as the family's `Model`, when the session is one
// of `ops` (session_of); null otherwise.
template <class Model>
Model * model_of(transcribe_session * session, const ArchOps & ops) {
    return session_of(session, ops) ? static_cast<Model *>(session->model) : nullptr;
}

// True when `session` is a session of `ops` whose model has its back ends
// and every front end named in `front_ends` (members of the model, such as
// its mel or filterbank front end, that test true once load made them).
template <class Model, class... FrontEnd>
bool model_ready(const transcribe_session * session, const ArchOps & ops, FrontEnd Model::*... front_ends) {
    if (!session_of(session, ops)) return false;
    const auto & m = static_cast<const Model &>(*session->model);
    return !m.plan.backends.empty() && (static_cast<bool>(m.*front_ends) && ...);
}

// The entry checks of a one-utterance run: INVALID_ARGUMENT unless there is
// at least one sample and the model is ready (model_ready), then ABORTED when
// the caller asked the session to stop; OK otherwise.
template <class Model, class... FrontEnd>
transcribe_status run_entry(transcribe_session * session, const ArchOps & ops, const float * samples,
                            int32_t n_samples, FrontEnd Model::*... front_ends) {
    if (!samples || n_samples < 1 || !model_ready<Model>(session, ops, front_ends...)) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    return stop_asked(*session) ? TRANSCRIBE_STATUS_ABORTED : TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::kit
