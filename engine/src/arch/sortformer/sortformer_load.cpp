// Loading a stand-alone speaker-activity model file.
#include <chrono>
#include <memory>

#include "arch/sortformer/sortformer_model.h"
#include "core/log.h"
#include "gguf.h"

namespace transcribe::sortformer {

extern const ArchOps arch;

const char * const k_default_variant = "diar_streaming_sortformer_4spk-v2.1";

namespace {

#define SF_LOAD_TRY(expr)                                   \
    do {                                                    \
        const transcribe_status sf_st_ = (expr);            \
        if (sf_st_ != TRANSCRIBE_STATUS_OK) return sf_st_;  \
    } while (0)

transcribe_status load_into(SortformerModel & m, Loader & loader, const transcribe_model_load_params * params) {
    SF_LOAD_TRY(read_sortformer_hparams(loader.gguf, m.hp));
    derive_encoder_hparams(m.hp, m.enc_hp);

    const MelConfig mc = diarizer_mel_config(m.hp);
    if (const char * problem = mel_config_problem(mc)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sortformer: frontend config unusable: %s", problem);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    m.mel.emplace(mc);

    m.meta = loader.take_meta();
    if (!m.meta) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sortformer: model file has no tensor metadata");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    SF_LOAD_TRY(parakeet::build_conformer_weights(m.meta, m.enc_hp, nullptr, "sortformer", m.enc));
    SF_LOAD_TRY(build_sortformer_weights(m.meta, m.hp, m.w, nullptr));

    const int32_t request = params ? params->backend : 0;
    transcribe_device * device = params ? params->device : nullptr;
    SF_LOAD_TRY(load_common::init_backends(request, device, "sortformer", m.plan));
    m.backend = m.plan.primary;
    m.backend_name = m.plan.primary ? ggml_backend_name(m.plan.primary) : "";

    SF_LOAD_TRY(load_common::load_weights(loader.path.c_str(), loader.gguf, m.meta, m.plan, params, "sortformer",
                                          m.storage));
    gguf_free(loader.gguf);
    loader.gguf = nullptr;

    if (m.plan.backends.empty()) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    const transcribe_status st =
        fuse_conformer_bn_core(m.enc.blocks, m.enc_hp.d_model, m.plan.backends.back(), &m.bn_ctx, &m.bn_buffer);
    if (st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "sortformer: batch-norm folding failed (%s)", transcribe_status_string(st));
        return st;
    }

    m.roles = TRANSCRIBE_ROLE_DIARIZE;
    m.caps.struct_size = sizeof(transcribe_capabilities);
    m.caps.sample_rate = m.hp.sample_rate;
    m.caps.features |= 0x08;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

MelConfig diarizer_mel_config(const SortformerHParams & hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    c.pre_emphasis = hp.pre_emphasis;
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    c.normalize = hp.normalize;
    c.pad_mode = "constant";
    c.window = "hann_symmetric";
    c.ceil_frames = true;
    return c;
}

SortformerModel::~SortformerModel() {
    safe_buffer_free(bn_buffer);
    if (bn_ctx) ggml_free(bn_ctx);
    if (meta) ggml_free(meta);
    storage.reset();
    plan.reset();
    backend = nullptr;
    mel.reset();
}

SortformerSession::~SortformerSession() { scratch.free_ctx(); }

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out) {
    if (!out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    if (!loader.gguf) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto t0 = std::chrono::steady_clock::now();
    auto m = std::make_unique<SortformerModel>();
    m->ops = &arch;
    m->variant = loader.variant.empty() ? k_default_variant : loader.variant;
    m->backend_name.clear();
    const transcribe_status st = load_into(*m, loader, params);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    m->load_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
    *out = m.release();
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::sortformer
