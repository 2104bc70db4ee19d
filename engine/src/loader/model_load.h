// Steps the model loaders share: the timed `load` slot, the tensor metadata,
// the back ends and the front-end check. `family` prefixes every message.
#pragma once

#include <memory>

#include "backend/transcribe_backend.h"
#include "core/model.h"
#include "core/stage_clock.h"
#include "frontend/mel_frontend.h"
#include "loader/loader.h"
#include "transcribe.h"

namespace transcribe::model_load {

// 4, logging "<family>: frontend config unusable: ...", when `mc` cannot run.
transcribe_status check_mel_config(const MelConfig & mc, const char * family);

// Moves the loader's tensor metadata into `meta`: GGUF_LOAD_ERROR when the file has none.
transcribe_status take_meta(Loader & loader, const char * family, ggml_context *& meta);

// Starts the back ends `params` asks for and records the primary one on `m`.
transcribe_status init_backends(const transcribe_model_load_params * params, const char * family, BackendPlan & plan,
                                transcribe_model & m);

// The `load` slot around a family's `load_into(Model &, Loader &, params)`:
// argument checks, operation table, variant (the file's or the default) and
// load time. `*out` is set only on success.
template <class Model, class LoadInto>
transcribe_status load_model(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out,
                             const ArchOps * ops, const char * default_variant, LoadInto load_into) {
    if (!out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    if (!loader.gguf) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto t0 = stage_clock::Clock::now();
    auto m = std::make_unique<Model>();
    m->ops = ops;
    m->variant = loader.variant.empty() ? default_variant : loader.variant;
    m->backend_name.clear();
    const transcribe_status st = load_into(*m, loader, params);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->load_us = stage_clock::us_since(t0);
    *out = m.release();
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::model_load
