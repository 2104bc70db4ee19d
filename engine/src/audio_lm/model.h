// The model and session skeleton of an audio-language family, and the load
// steps every such family repeats.
//
// A family derives its model from Model<HParams, Weights> (adding what only
// it owns, such as extra weight buffers, which its destructor frees before
// this base frees the back ends) and its session from Session. Its `load`
// reads keys and binds tensors itself, then calls the steps below in order:
//
//   kit::read_model_header   capability and language keys, the tokenizer
//   check_tokenizer          token count and end id against the file's keys
//   set_decoder_context      the figures the decoder's sizing reads
//   read_mel_tables          stored filterbank and window, when present
//   take_weights             the tensors bound, back ends, then the tensor data
//   products::pack_weights   the audio side's matrices into `packed`
//   finish_decoder           pack_gate_up, then make_view (decoder.h)
//
// and its `init_context` is init_model_session<TheModel, TheSession>.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "audio_lm/decoder.h"
#include "audio_lm/session.h"
#include "backend/transcribe_backend.h"
#include "blocks/switches.h"
#include "core/env.h"
#include "core/log.h"
#include "core/model.h"
#include "frontend/mel_frontend.h"
#include "loader/loader.h"
#include "loader/model_load.h"
#include "loader/weights.h"
#include "products/registry.h"
#include "runtime/session_compute.h"
#include "text/tokenizer.h"

namespace transcribe::audio_lm {

template <class HParams, class Weights>
struct Model : transcribe_model {
    ~Model() override {
        packed.reset();
        if (meta) ggml_free(meta);
        meta = nullptr;
        storage.reset();
        gate_up.free();
        plan.reset();
    }
    const Tokenizer * tokenizer() const override { return &tok; }

    Tokenizer tok;
    HParams hp;
    Weights w;
    ggml_context * meta = nullptr;  // tensor descriptions of the file; data in `storage`
    BackendPlan plan;
    load_common::WeightStorage storage;
    causal_lm::PackedGateUpHandles gate_up;
    std::unique_ptr<products::PackedSet> packed;  // the audio side's matrices, packed for the weight products
    std::optional<MelFrontend> mel;  // engaged by a successful load
    DecoderView decoder;             // made last by the load
};

// The last load steps of the decoder: every layer's gate and up packed into
// one matrix (pack_gate_up), then the view the graphs read (make_view; a null
// `output` means the head is the token embedding).
template <class M>
transcribe_status finish_decoder(M & m, const DecoderShape & shape, ggml_tensor * output, const char * tag) {
    if (const transcribe_status st = pack_gate_up(m.plan.primary, shape, m.w.dec, m.gate_up, tag)) return st;
    m.decoder = make_view(shape, m.w.token_embd, m.w.output_norm, output, m.w.dec, m.plan.paths.q8);
    return TRANSCRIBE_STATUS_OK;
}

// The tokenizer's figures that check_tokenizer copies out, kept by the
// hyper-parameters of the families that call it.
struct TokenizerIds {
    int32_t n_tokens = 0;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;  // the decoder's stop token
};

// Copies the tokenizer's count and its begin and end ids out; its size must
// equal the decoder's vocabulary: "<tag>: tokenizer vocab (%d) != decoder
// vocab_size (%d)", GGUF_LOAD_ERROR.
transcribe_status check_tokenizer_vocab(const Tokenizer & tok, int32_t vocab_size, const char * tag,
                                        int32_t & n_tokens, int32_t & bos, int32_t & eos);

// check_tokenizer_vocab, then the tokenizer must name an end id: "<tag>: GGUF
// tokenizer has no eos_token_id", GGUF_LOAD_ERROR.
transcribe_status check_tokenizer(const Tokenizer & tok, int32_t vocab_size, const char * tag, int32_t & n_tokens,
                                  int32_t & bos, int32_t & eos);

// The decoder-context figures: maximum positions, prompt and output reserves,
// audio milliseconds per audio token, key/value values per token.
void set_decoder_context(transcribe_model & m, const DecoderShape & shape, int32_t prompt_reserve,
                         int32_t output_reserve, double ms_per_token);

// "frontend.mel_filterbank" (num_mels x (n_fft / 2 + 1) values) and
// "frontend.window" (win_length values) into the configuration when the file
// has them; any other problem with them is GGUF_LOAD_ERROR (with the reader's message).
transcribe_status read_mel_tables(const Loader & loader, const char * tag, MelConfig & mc);

// Starts the back ends the parameters ask for (recording the primary one on
// the model), then places the tensor data of `meta`, mapped or copied.
transcribe_status place_weights(Loader & loader, const transcribe_model_load_params * params, const char * tag,
                                ggml_context * meta, BackendPlan & plan, load_common::WeightStorage & storage,
                                transcribe_model & m);

// The weight steps of a load: the file's tensor descriptions into `meta`
// (the model's own context), the family's `bind(meta, m.hp, m.w)` of its
// tensors, then place_weights. The first failing step's status.
template <class M, class Bind>
transcribe_status take_weights(Loader & loader, const transcribe_model_load_params * params, const char * tag, M & m,
                               ggml_context *& meta, Bind bind) {
    if (const transcribe_status st = model_load::take_meta(loader, tag, meta)) return st;
    if (const transcribe_status st = bind(meta, m.hp, m.w)) return st;
    return place_weights(loader, params, tag, meta, m.plan, m.storage, m);
}

// A new session of `model` with the parameters' thread count, precision and
// context request and the two flash switches (then the environment's
// overrides).
template <class S>
std::unique_ptr<S> new_session(transcribe_model * model, const transcribe_session_params * params, bool enc_flash,
                               bool dec_flash) {
    auto s = std::make_unique<S>();
    s->model = model;
    s->apply_session_params(params);
    s->enc_flash = enc_flash;
    s->dec_flash = dec_flash;
    flash::apply_env_overrides(s->enc_flash, s->dec_flash);
    return s;
}

// Session creation shared by the families: the operation table must be
// `ops` (else INVALID_ARGUMENT); thread count, precision and context request from the
// parameters; the two flash switches (then the environment overrides); a
// one-utterance cache of `positions` (failure: `kv_message` with kv heads,
// head size and layers, OUT_OF_MEMORY; a null `kv_message` words it
// "<ops name> init_context: KV cache allocation failed (n_ctx=<positions>,
// ...) — out of memory.").
template <class S>
transcribe_status init_session(transcribe_model * model, const ArchOps * ops, const DecoderView & dec,
                               const BackendPlan & plan, const transcribe_session_params * params, bool enc_flash,
                               bool dec_flash, const char * kv_message, transcribe_session ** out,
                               int32_t positions = 2048) {
    if (!model || model->ops != ops || !out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    std::unique_ptr<S> s = new_session<S>(model, params, enc_flash, dec_flash);
    s->prefill_chunk = blocks::read_prefill_chunk();
    const causal_lm::BlockParams & p = dec.params;
    if (!causal_lm::kv_init(s->kv, plan.primary, positions, p.n_kv_heads, p.head_dim, dec.n_layers(), kv_type_of(*s))) {
        if (kv_message) {
            log_msg(TRANSCRIBE_LOG_ERROR, kv_message, p.n_kv_heads, p.head_dim, dec.n_layers());
        } else {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — "
                    "out of memory.",
                    ops->name, positions, p.n_kv_heads, p.head_dim, dec.n_layers());
        }
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    *out = s.release();
    return TRANSCRIBE_STATUS_OK;
}

// init_session with the decoder view and back ends of a loaded model `M`;
// INVALID_ARGUMENT before anything is read when the model is not of `ops`.
template <class M, class S>
transcribe_status init_model_session(transcribe_model * model, const ArchOps * ops,
                                     const transcribe_session_params * params, bool enc_flash, bool dec_flash,
                                     const char * kv_message, transcribe_session ** out, int32_t positions = 2048) {
    if (!model || model->ops != ops) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto & m = static_cast<const M &>(*model);
    return init_session<S>(model, ops, m.decoder, m.plan, params, enc_flash, dec_flash, kv_message, out, positions);
}

// init_model_session with the shared wording of a cache that cannot be made.
template <class M, class S>
transcribe_status init_model_session(transcribe_model * model, const ArchOps * ops,
                                     const transcribe_session_params * params, bool enc_flash, bool dec_flash,
                                     transcribe_session ** out, int32_t positions = 2048) {
    return init_model_session<M, S>(model, ops, params, enc_flash, dec_flash, nullptr, out, positions);
}

}  // namespace transcribe::audio_lm
