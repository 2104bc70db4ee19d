// The `init_context` slot as the families fill it: the model must come from
// the family's own operation table, and the new session takes the caller's
// settings and the family's flash-attention choice.
#pragma once

#include <memory>

#include "core/env.h"
#include "core/model.h"
#include "transcribe.h"

namespace transcribe::kit {

// INVALID_ARGUMENT without a model of the table `ops` or without `out`;
// otherwise a new Session, filled by `setup(session, model)` and handed
// over through `out`.
template <class Session, class Model, class Setup>
transcribe_status open_session(transcribe_model * model, const ArchOps & ops, transcribe_session ** out,
                               Setup setup) {
    if (!model || model->ops != &ops || !out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto s = std::make_unique<Session>();
    setup(*s, static_cast<Model &>(*model));
    *out = s.release();
    return TRANSCRIBE_STATUS_OK;
}

// The session's model, the parameters' thread count, precision and context,
// then the two flash switches as the family chooses them under the
// environment's overrides.
template <class Session>
void start_session(Session & s, transcribe_model & model, const transcribe_session_params * params, bool enc_flash,
                   bool dec_flash) {
    s.model = &model;
    s.apply_session_params(params);
    s.enc_flash = enc_flash;
    s.dec_flash = dec_flash;
    flash::apply_env_overrides(s.enc_flash, s.dec_flash);
}

}  // namespace transcribe::kit
