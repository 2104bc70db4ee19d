// The voxtral_realtime family: transcription with a fixed lag. A causal
// audio encoder (two causal convolutions, then transformer blocks with rotary
// positions and a sliding attention window) gives one audio embedding per
// audio token; a causal language model walks along the audio positions and
// at every position adds the audio embedding to the embedding of the
// previous output token, so it writes exactly one token per position
// (positions without new text give a streaming pad). How far the text trails
// the audio (the delay, in audio tokens) enters every decoder block as a
// scale of its feed-forward norm computed from a sinusoidal embedding of the
// delay.
//
// The whole signal can be transcribed at once (`run`, with speculative
// verification of proposals taken from the transcript's own history), in
// batches, or live as a stream: the encoder then runs chunk by chunk with its
// keys and values in a ring, and the decoder follows the audio as it comes.
//
// Shapes are innermost first (ggml order).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arch/kit/frame_keys.h"
#include "audio_lm/load_keys.h"
#include "audio_lm/model.h"
#include "backend/transcribe_backend.h"
#include "blocks/causal_lm.h"
#include "core/model.h"
#include "frontend/mel_frontend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "loader/loader.h"
#include "loader/weights.h"
#include "products/registry.h"
#include "text/tokenizer.h"
#include "transcribe.h"

namespace transcribe::voxtral_realtime {

extern const ArchOps arch;

inline constexpr const char * k_default_variant = "voxtral-mini-4b-realtime-2602";
inline constexpr const char * k_tag = "voxtral_realtime";
inline constexpr int32_t k_offline_delay = 30;  // audio tokens, every offline and batch run
inline constexpr int32_t k_tail_tokens = 11;    // silence after the delay at the end of a signal
inline constexpr int32_t k_ring_positions = 1536;
inline constexpr int32_t k_max_encoder_chunk = 512;
inline constexpr int32_t k_fallback_proposal = 32;  // proposal id when the history has none

// The decoder keys and the front end's frame geometry (the base structs)
// with the family's own.
struct HParams : audio_lm::DecoderHParams, kit::FrameGeometryKeys {
    // encoder
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_head_dim = 0;
    int32_t enc_ffn_dim = 0;
    int32_t enc_num_mel_bins = 0;
    int32_t enc_max_position_embeddings = 0;
    int32_t enc_sliding_window = 0;
    float enc_rope_theta = 0.0f;
    float enc_rms_norm_eps = 0.0f;
    std::string enc_hidden_act;
    // projector
    int32_t proj_downsample_factor = 0;
    int32_t proj_input_dim = 0;
    int32_t proj_audio_length_per_tok = 0;
    std::string proj_hidden_act;
    // decoder: the shared keys and
    int32_t dec_sliding_window = 0;
    // time (delay conditioning)
    int32_t time_default_num_delay_tokens = 0;
    float time_embed_theta = 0.0f;
    int32_t time_embed_dim = 0;
    int32_t time_ada_hidden = 0;
    int32_t streaming_pad_token_id = 32;
    // From the tokenizer after loading.
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;  // stays -1
    int32_t n_vocab_tokenizer = 0;
    // front end: the type, the shared geometry, then
    std::string frontend_type;
    float global_log_mel_max = 1.5f;
    float dither = 0.0f;
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 8000.0f;
    std::string pad_mode;
    bool center = true;
    std::string mel_norm;

    // Samples of one audio token.
    int64_t token_samples() const { return static_cast<int64_t>(proj_audio_length_per_tok) * hop_length; }
};

struct EncBlock {
    ggml_tensor * norm_attn = nullptr;          // [d]
    ggml_tensor * q_w = nullptr, * q_b = nullptr;  // [d, nh*hd], [nh*hd]
    ggml_tensor * k_w = nullptr;
    ggml_tensor * v_w = nullptr, * v_b = nullptr;
    ggml_tensor * out_w = nullptr, * out_b = nullptr;  // [nh*hd, d], [d]
    ggml_tensor * norm_ffn = nullptr;
    ggml_tensor * gate = nullptr, * up = nullptr;  // [d, f]
    ggml_tensor * down_w = nullptr, * down_b = nullptr;  // [f, d], [d]
};

struct DecBlock {
    ggml_tensor * norm_attn = nullptr, * norm_ffn = nullptr;  // [H]
    ggml_tensor * q = nullptr, * k = nullptr, * v = nullptr, * o = nullptr;
    ggml_tensor * gate = nullptr, * up = nullptr, * down = nullptr;
    ggml_tensor * gate_up = nullptr;  // packed at load
    ggml_tensor * ada1 = nullptr;     // [H, ada_hidden]
    ggml_tensor * ada2 = nullptr;     // [ada_hidden, H]
};

struct Weights {
    ggml_tensor * conv0_w = nullptr, * conv0_b = nullptr;  // [3, mels, d], [d]
    ggml_tensor * conv1_w = nullptr, * conv1_b = nullptr;  // [3, d, d], [d]
    ggml_tensor * enc_norm = nullptr;                      // [d]
    std::vector<EncBlock> enc;
    ggml_tensor * proj1 = nullptr;       // [input_dim, H]
    ggml_tensor * proj2 = nullptr;       // [H, H]
    ggml_tensor * token_embd = nullptr;  // [H, V], also the output head
    std::vector<DecBlock> dec;
    ggml_tensor * output_norm = nullptr;  // [H]
    ggml_tensor * inv_freq = nullptr;     // [embed_dim / 2]
    products::Q8InPlace dec_q8;           // how the decoder multiplies Q8_0 matrices (the plan's paths)
};

struct SpecialTokens {
    int32_t bos = -1;
    int32_t streaming_pad = -1;
    int32_t eos = -1;
    int32_t n_left_pad = 32;  // audio tokens of silence before every signal
};

// The audio-language model skeleton; `packed` holds the encoder's and
// projector's matrices. Its decoder keeps its own blocks (`w.dec`), so the
// shared decoder view stays empty.
struct Model : audio_lm::Model<HParams, Weights> {
    SpecialTokens sp;
};

struct Session : transcribe_session {
    ~Session() override;

    causal_lm::KvCache dec_kv;
    causal_lm::KvCache batch_kv;
    int32_t batch_kv_items = 0;
    int32_t batch_kv_capacity = 0;
    std::vector<float> mel;
    std::vector<float> audio_embeds;
    ggml_context * ada_ctx = nullptr;
    ggml_backend_buffer_t ada_buffer = nullptr;
    ggml_tensor * ada_scales = nullptr;
    int32_t ada_delay = -1;
    bool enc_flash = true;
    bool dec_flash = true;
    int32_t decoder_evaluations = 0;  // step or verification graphs computed by the last offline run
    int64_t steps_us = 0;             // time of the last offline run's one-token steps (without speculation)
    int32_t prompt_tokens = 0;        // positions the last offline run's prefill took
    int64_t prefill_us = 0;           // and its time
    std::vector<int32_t> offline_ids;  // ids the last offline run generated

    // Live stream.
    int32_t stream_delay_tokens = -1;
    int32_t stream_step_ms = -1;
    std::vector<float> stream_pcm;
    int64_t stream_pcm_at_last_pass = 0;
    int64_t pcm_dropped = 0;
    causal_lm::KvCache enc_ring;
    int32_t ring_write_slot = 0;
    int32_t ring_base = 0;
    int32_t enc_frames_done = 0;
    std::vector<float> conv0_cache;
    std::vector<float> conv1_cache;
    int32_t mel_frames_done = 0;
    std::vector<float> stream_embeds;
    int32_t embeds_base = 0;
    int32_t n_embeds = 0;
    bool prefilled = false;
    int32_t dec_pos = 0;
    int32_t last_token = 0;
    bool eos_seen = false;
    std::vector<int32_t> generated;
    int32_t final_token_cap = -1;
    std::vector<float> logits_raw, logits_gen8;
    int64_t mel_stage_us = 0, conv_us = 0, enc_us = 0, enc_compute_us = 0, dec_us = 0;
};

// ---- graphs

struct EncoderGraph {
    ggml_tensor * mel = nullptr;        // "enc.mel.in" [mels, n_frames]
    ggml_tensor * positions = nullptr;  // "enc.positions" [T_enc]
    ggml_tensor * mask = nullptr;       // "enc.attn_mask" F16 [T_enc, T_enc]
    ggml_tensor * out = nullptr;        // = projector output
    ggml_tensor * embedder_out = nullptr;
    ggml_tensor * enc_out = nullptr;
    ggml_tensor * proj_out = nullptr;   // [H, n_tokens]
    std::vector<ggml_tensor *> blocks;
    ggml_cgraph * graph = nullptr;
    int32_t T_enc = 0;
    int32_t n_tokens = 0;
};

struct PrefillGraph {
    ggml_tensor * ids = nullptr;        // "dec.input_ids" I32 [T]
    ggml_tensor * audio = nullptr;      // "dec.audio_in" [H, T]
    ggml_tensor * positions = nullptr;  // "dec.positions" I32 [T]
    ggml_tensor * mask = nullptr;       // "dec.attn_mask" F16 [T, T]
    ggml_tensor * logits = nullptr;     // "dec.logits_raw" [V] or "dec.logits_all" [V, T]
    ggml_tensor * token_emb = nullptr, * injected = nullptr;
    ggml_tensor * block0 = nullptr, * block_mid = nullptr, * block_last = nullptr, * before_head = nullptr;
    ggml_tensor * logits_all = nullptr;
    ggml_cgraph * graph = nullptr;
    int32_t T = 0;
};

struct StepGraph {
    ggml_tensor * id = nullptr;        // "step.input_id" I32 [1]
    ggml_tensor * audio = nullptr;     // "step.audio_in" [H, 1]
    ggml_tensor * position = nullptr;  // "step.position" I32 [1]
    ggml_tensor * kv_idx = nullptr;    // "step.kv_idx" I64 [1]
    ggml_tensor * mask = nullptr;      // "step.mask" F16 [max_n_kv, 1]
    ggml_tensor * argmax = nullptr;    // "step.argmax" I32 [1]
    ggml_tensor * logits = nullptr;    // "step.logits" [V]
    ggml_cgraph * graph = nullptr;
    int32_t max_n_kv = 0;
};

struct VerifyGraph {
    ggml_tensor * ids = nullptr;        // "verify.input_ids" I32 [T]
    ggml_tensor * audio = nullptr;      // "verify.audio" [H, T]
    ggml_tensor * positions = nullptr;  // "verify.positions" I32 [T]
    ggml_tensor * kv_idx = nullptr;     // "verify.kv_idx" I64 [T]
    ggml_tensor * mask = nullptr;       // "verify.mask" F16 [max_n_kv, T]
    ggml_tensor * argmax = nullptr;     // "verify.argmax" I32 [T]
    ggml_tensor * logits = nullptr;     // "verify.logits" [V, T]
    ggml_cgraph * graph = nullptr;
    int32_t T = 0, max_n_kv = 0;
};

struct EmbedderChunkGraph {
    ggml_tensor * mel_in = nullptr;            // "enc.mel.chunk.in" [mels, n_new_mel]
    ggml_tensor * conv0_cache_in = nullptr;    // "enc.conv0.cache" [mels, 2]
    ggml_tensor * conv1_cache_in = nullptr;    // "enc.conv1.cache" [d, 1]
    ggml_tensor * out = nullptr;               // "enc.embedder.chunk.out" [d, n_new_mel / 2]
    ggml_tensor * conv1_cache_next = nullptr;  // "enc.conv1.cache.next" [d, 1]
    ggml_cgraph * graph = nullptr;
    int32_t n_out = 0;
};

struct EncoderChunkGraph {
    ggml_tensor * embed_in = nullptr;   // "enc.chunk.embed_in" [d, n_new]
    ggml_tensor * positions = nullptr;  // "enc.chunk.positions" I32 [n_new]
    ggml_tensor * mask = nullptr;       // "enc.chunk.mask" F16 [read_len, n_new]
    ggml_tensor * proj_out = nullptr;   // "enc.chunk.proj_out" [H, n_new / ds]
    ggml_tensor * enc_out = nullptr;    // "enc.chunk.enc_out" [d, n_new]
    ggml_cgraph * graph = nullptr;
    int32_t n_new = 0, read_len = 0, n_tokens = 0;
};

struct BatchedEncoderGraph {
    ggml_tensor * mel = nullptr;        // "enc.mel.in.batched" [mels, n_frames, B]
    ggml_tensor * positions = nullptr;  // "enc.positions.batched" [T_enc]
    ggml_tensor * mask = nullptr;       // "enc.attn_mask.batched" F16 [T_enc, T_enc]
    ggml_tensor * out = nullptr;        // "proj.out.batched" [H, n_tokens, B]
    ggml_cgraph * graph = nullptr;
    int32_t T_enc = 0, n_tokens = 0, B = 0;
};

struct BatchedPrefillGraph {
    ggml_tensor * ids = nullptr;        // "dec.batched.input_ids" I32 [T, B]
    ggml_tensor * audio = nullptr;      // "dec.batched.audio_dense" [H, T * B]
    ggml_tensor * positions = nullptr;  // "dec.batched.positions" I32 [T]
    ggml_tensor * mask = nullptr;       // "dec.batched.mask" F16 [T, T]
    ggml_tensor * kv_idx = nullptr;     // "dec.batched.kv_idx" I64 [T, B]
    ggml_tensor * last_idx = nullptr;   // "dec.batched.last_idx" I32 [1, B]
    ggml_tensor * argmax = nullptr;     // "dec.batched.argmax" I32 [B]
    ggml_tensor * logits = nullptr;     // [V, B]
    ggml_cgraph * graph = nullptr;
    int32_t T = 0, B = 0;
};

struct StepBuildBatched {
    ggml_tensor * ids = nullptr;        // "step.batched.input_ids" I32 [B]
    ggml_tensor * audio = nullptr;      // "step.batched.audio_in" [H, B]
    ggml_tensor * positions = nullptr;  // "step.batched.position" I32 [B]
    ggml_tensor * kv_idx = nullptr;     // "step.batched.kv_idx" I64 [1, B]
    ggml_tensor * mask = nullptr;       // "step.batched.mask" F16 [n_kv, 1, 1, B]
    ggml_tensor * argmax = nullptr;     // "step.batched.argmax" I32 [B]
    ggml_tensor * logits = nullptr;     // [V, B]
    ggml_cgraph * graph = nullptr;
    int32_t n_kv = 0, B = 0;
};

// Convolution frames and audio tokens of n mel frames.
inline int32_t conv_frames(int32_t n_frames) { return (n_frames - 2) / 2 + 1; }

EncoderGraph build_encoder_graph(ggml_context * ctx, const Weights & w, const HParams & hp, int32_t n_frames,
                                 bool flash);
BatchedEncoderGraph build_encoder_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                int32_t n_frames, int32_t B, bool flash);
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                              int32_t n_new_mel);
EncoderChunkGraph build_encoder_chunk_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                            const causal_lm::KvCache & ring, int32_t n_new, int32_t write_slot,
                                            int32_t read_start, int32_t read_len, bool flash);
void compact_enc_ring(Session & s, const Model & m, int32_t keep, int32_t write_slot);

// Row i (query frame i), column j (key frame j): 0 when j <= i and
// i - j < window, else -inf.
void fill_sliding_mask(std::vector<ggml_fp16_t> & mask, int32_t n_query, int32_t n_key, int64_t first_query,
                       int64_t first_key, int32_t window);

transcribe_status compute_ada_scales(Session & s, const Model & m, int32_t delay);
// The time embedding of a delay: cos then sin of delay x inverse frequency.
std::vector<float> time_embedding(int32_t delay, const std::vector<float> & inv_freq, int32_t width);

PrefillGraph build_prefill_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                                 const causal_lm::KvCache & cache, ggml_tensor * ada, int32_t T, bool flash,
                                 bool all_logits);
StepGraph build_step_graph(ggml_context * ctx, const Weights & w, const HParams & hp, const causal_lm::KvCache & cache,
                           ggml_tensor * ada, int32_t max_n_kv, bool flash);
VerifyGraph build_verify_graph(ggml_context * ctx, const Weights & w, const HParams & hp,
                               const causal_lm::KvCache & cache, ggml_tensor * ada, int32_t T, int32_t max_n_kv,
                               bool flash);
BatchedPrefillGraph build_prefill_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                                const causal_lm::KvCache & cache, ggml_tensor * ada, int32_t T,
                                                int32_t B, bool flash);
StepBuildBatched build_step_graph_batched(ggml_context * ctx, const Weights & w, const HParams & hp,
                                          const causal_lm::KvCache & cache, ggml_tensor * ada, int32_t n_kv, int32_t B,
                                          bool flash);

// ---- runs

// The speculation count of the run parameters (0 .. 8; 1 without them).
int32_t speculation_count(const transcribe_run_params * params);

transcribe_status forward_buffer(Session & s, const Model & m, const float * pcm, int32_t n_samples, int32_t delay,
                                 bool dump, int32_t n_spec, std::string & text);
std::string detok_generated(const Model & m, const std::vector<int32_t> & ids);

// Frees the compute context and makes a metadata-only one of `mib` MiB
// (logged and false when it cannot be made).
bool new_compute_ctx(Session & s, size_t mib);

// ---- live stream

transcribe_status stream_process(Session & s, const Model & m, bool final, bool * changed);
transcribe_status stream_run_graph(Session & s, const Model & m, ggml_cgraph * graph,
                                   const std::function<void()> & set_inputs, int64_t * compute_us);
void publish_stream_text(Session & s, const std::string & text, int64_t end_ms);

// ---- operation table slots

transcribe_status read_hparams(const gguf_context * ctx, HParams & hp);
transcribe_status build_weights(ggml_context * ctx, const HParams & hp, Weights & w);
void apply_family_invariants(transcribe_model & m);

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params);
transcribe_status run_batch_serial(transcribe_session * session, const float * const * samples,
                                   const int32_t * n_samples, int32_t n_items, const transcribe_run_params * params);
transcribe_status stream_validate(const transcribe_session * session, const transcribe_run_params * params,
                                  const transcribe_stream_params * stream);
transcribe_status stream_begin(transcribe_session * session, const transcribe_run_params * params,
                               const transcribe_stream_params * stream);
transcribe_status stream_feed(transcribe_session * session, const float * samples, int32_t n_samples,
                              transcribe_stream_update * update);
transcribe_status stream_finalize(transcribe_session * session, transcribe_stream_update * update);
transcribe_status stream_reset(transcribe_session * session);
bool accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind);

}  // namespace transcribe::voxtral_realtime
