// Making a family's sessions: the `init_context` slot of a family whose
// session needs nothing but the model and the caller's parameters (and, where
// it has them, a few fields of its own set before the session is handed out),
// and the sessions of the side tools.
#pragma once

#include <memory>
#include <new>

#include "arch/kit/open_session.h"
#include "core/model.h"
#include "transcribe.h"

namespace transcribe::kit {

// A new `Session` on `model`, which must have been loaded through `ops`;
// `prepare(session)` runs last. `*out` is set only on success.
template <class Session, class Prepare>
transcribe_status new_session(transcribe_model * model, const ArchOps & ops, const transcribe_session_params * params,
                              transcribe_session ** out, Prepare prepare) {
    return open_session<Session, transcribe_model>(model, ops, out, [&](Session & s, transcribe_model & m) {
        s.model = &m;
        s.apply_session_params(params);
        prepare(s);
    });
}

template <class Session>
transcribe_status new_session(transcribe_model * model, const ArchOps & ops, const transcribe_session_params * params,
                              transcribe_session ** out) {
    return new_session<Session>(model, ops, params, out, [](Session &) {});
}

// A new session of a side tool (language identification, voice activity) on
// `model` when it is a `Model`. `*out` is null on every failure.
template <class Model, class Session, class Out>
transcribe_status new_tool_session(transcribe_model * model, Out ** out) {
    if (!out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    if (!dynamic_cast<Model *>(model)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto * s = new (std::nothrow) Session();
    if (!s) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    s->model = model;
    *out = s;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::kit
