// What the init entry points of the flat interface do alike: the first
// checks of a session's arguments, the opening of a voice-activity or
// diarization session through its family's table, and handing the new
// object out.
#pragma once

#include <cstdint>

#include "core/guard.h"
#include "core/model.h"
#include "transcribe.h"

namespace transcribe {

// The out pointer (cleared first), the model and the role it must serve,
// then the session record: null takes `defaults`, and the record must be at
// least 16 bytes and ask for no negative thread count. `p` is the record to
// use from then on.
template <typename Session>
transcribe_status session_init_checks(Session ** out_session, const transcribe_model * model, uint32_t role,
                                      const transcribe_session_params * params,
                                      transcribe_session_params & defaults, const transcribe_session_params *& p) {
    if (!out_session) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    *out_session = nullptr;
    if (!model) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (!(model->roles & role)) return TRANSCRIBE_STATUS_ROLE_NOT_SERVED;
    transcribe_session_params_init(&defaults);
    p = params ? params : &defaults;
    if (p->struct_size < 16) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    if (p->n_threads < 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    return TRANSCRIBE_STATUS_OK;
}

// Opens a voice-activity or diarization session: the checks above for
// `role`, then NOT_IMPLEMENTED unless the family's table has what this kind
// of session needs (`implemented`), then the family's `make` under the guard
// of `entry`. On a failure what was made is freed and `s` stays null; a
// family that reports success without a session has failed with
// BACKEND_ERROR. On success `s` holds the model and thread count, and the
// caller hands it out.
template <typename Session, typename Make>
transcribe_status open_role_session(const char * entry, transcribe_model * model, uint32_t role,
                                    const transcribe_session_params * params, Session ** out_session,
                                    bool implemented, Make make, void (*free_session)(Session *), Session *& s) {
    s = nullptr;
    transcribe_session_params defaults;
    const transcribe_session_params * p = nullptr;
    const transcribe_status checked = session_init_checks(out_session, model, role, params, defaults, p);
    if (checked != TRANSCRIBE_STATUS_OK) return checked;
    if (!implemented) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
    const transcribe_status st = guarded(entry, [&] { return make(model, &s); });
    if (st != TRANSCRIBE_STATUS_OK || !s) {
        free_session(s);
        s = nullptr;
        return st != TRANSCRIBE_STATUS_OK ? st : TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s->model = model;
    s->n_threads = session_threads(p->n_threads);
    return TRANSCRIBE_STATUS_OK;
}

// The end of an init: on success the new object goes to the caller through
// `out`; on a failure it is freed and the caller gets nothing. Returns `st`.
template <typename T>
transcribe_status hand_out(transcribe_status st, T * made, void (*free_made)(T *), T ** out) {
    if (st != TRANSCRIBE_STATUS_OK) {
        free_made(made);
        return st;
    }
    *out = made;
    return st;
}

}  // namespace transcribe
