// The moonshine_streaming family: a streaming attention encoder-decoder
// recogniser for 16 kHz mono speech that reads the raw waveform.
//
// Samples are cut into frames of L samples; each frame is normalised,
// compressed (asinh with a learned scale) and embedded, two strided causal
// convolutions reduce the frame rate by four (one encoder frame = 4L
// samples), and a transformer encoder whose layers attend only within a
// sliding window follows. An adapter adds learned positions (and may project
// to the decoder width); a transformer decoder with partial rotary positions,
// cross-attention and a gated feed-forward decodes greedily.
//
// Because every encoder layer sees a bounded window, the encoder runs window
// by window with exact results: the stream operations commit frames as soon
// as their right-hand context has arrived.
//
// Shapes are written innermost first (ggml order).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "arch/kit/compute_ctx.h"
#include "arch/kit/loaded_model.h"
#include "arch/kit/prenorm_blocks.h"
#include "arch/kit/stack_keys.h"
#include "arch/kit/step_io.h"
#include "backend/transcribe_backend.h"
#include "blocks/flat_kv.h"
#include "core/model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "loader/weights.h"
#include "products/registry.h"
#include "text/tokenizer.h"
#include "transcribe.h"

namespace transcribe::moonshine_streaming {

extern const ArchOps arch;

inline constexpr const char * k_default_variant = "moonshine-streaming";

// The decoder's defaults for its absent optional keys.
struct MoonshineStreamingTokenDefaults {
    static constexpr bool tie = false;
    static constexpr float rotary = 0.8f;
};

// Hyper-parameters, in the order of their keys ("stt.moonshine_streaming.*",
// "stt.frontend.*", "stt.capability.*"), the decoder's head and token keys
// (the base struct) after the decoder stack.
struct MoonshineStreamingHParams : kit::DecoderTokenKeys<MoonshineStreamingTokenDefaults> {
    int32_t enc_n_layers = 0;   // Le
    int32_t enc_d_model = 0;    // E
    int32_t enc_n_heads = 0;    // He
    int32_t enc_n_kv_heads = 0; // kept; keys and values use He heads
    int32_t enc_head_dim = 0;   // Dhe
    int32_t enc_ffn_dim = 0;    // Fe
    std::string enc_activation;
    float enc_frame_ms = 0.0f;  // kept
    int32_t enc_frame_len = 0;  // L, samples per input frame
    std::vector<int32_t> sliding_windows;  // (left, right) per encoder layer
    int32_t dec_n_layers = 0;   // Ld
    int32_t dec_d_model = 0;    // D
    int32_t dec_n_heads = 0;    // Hd
    int32_t dec_n_kv_heads = 0; // kept; keys and values use Hd heads
    int32_t dec_head_dim = 0;   // Dhd
    int32_t dec_ffn_dim = 0;    // Fd, width of one gated half
    std::string dec_activation;  // then max_position_embeddings (P) and vocab_size (V)
    std::string frontend_type;
    int32_t sample_rate = 0;
    float cmvn_eps = 1e-6f;
    int32_t encoder_hidden_size = 0;
    bool adapter_has_proj = false;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
    bool cap_streaming = true;
};

// Encoder blocks: width E, attention He*Dhe, feed-forward Fe; decoder
// blocks: width D, feed-forward Fd.
using MoonshineStreamingEncBlock = kit::PrenormEncoderBlock;
using MoonshineStreamingDecBlock = kit::PrenormDecoderBlock;

// Handles into the model's weight context.
struct MoonshineStreamingWeights {
    ggml_tensor * comp_log_k = nullptr;  // [1]
    ggml_tensor * linear = nullptr;      // [L, E]
    ggml_tensor * conv1 = nullptr;       // [5, E, 2E]
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * conv2 = nullptr;       // [5, 2E, E]
    ggml_tensor * conv2_b = nullptr;
    ggml_tensor * enc_final_norm = nullptr;
    std::vector<MoonshineStreamingEncBlock> enc;
    ggml_tensor * pos_emb = nullptr;      // [E, P]
    ggml_tensor * adapter_proj = nullptr; // [E, D] or null
    ggml_tensor * token_embd = nullptr;   // [D, V]
    ggml_tensor * dec_final_norm = nullptr;
    ggml_tensor * lm_head = nullptr;      // [D, V]
    std::vector<MoonshineStreamingDecBlock> dec;
};

// `packed`: the encoder's and adapter's matrices.
struct MoonshineStreamingModel : kit::LoadedModel {
    MoonshineStreamingHParams hp;
    MoonshineStreamingWeights w;
};

// Decoder caches: self keys (rotated) and values, cross keys and values. One
// buffer holds the four 1-D tensors, all F32 or all F16. Layout in elements:
//   self  ((l * B + b) * n_ctx + p) * D
//   cross ((l * B + b) * T + t) * D
// The cross layout depends on T: the cache is re-created when T changes.
struct MoonshineStreamingKvCache : blocks::FlatKv {
    int32_t n_ctx = 0;
    int32_t n_filled = 0;
    int32_t n_filled_2 = 0;  // kept equal to n_filled
    int32_t T = 0;
    int32_t B = 1;
    bool cross_ready = false;

    void free();
};

bool kv_cache_init(MoonshineStreamingKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t D,
                   int32_t n_layers, ggml_type type);
bool kv_cache_init_batched(MoonshineStreamingKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T,
                           int32_t D, int32_t n_layers, int32_t B, ggml_type type);

// The stream state of a session (see stream_ops.cpp).
struct StreamState {
    std::vector<float> pcm;           // buffered samples
    int64_t pcm_start = 0;            // absolute index of pcm[0]
    std::vector<std::vector<float>> cross_k;  // per decoder layer, D floats per committed frame
    std::vector<std::vector<float>> cross_v;
    int32_t committed = 0;            // C
    int32_t decoded = 0;              // C at the last decode
    bool capped = false;
    std::deque<std::vector<int32_t>> history;  // recent partial hypotheses
    int32_t left_ctx = 0;             // Lc' (attention only)
    int32_t right_ctx = 0;            // Rc
    int32_t stride = 0;               // S = 4L samples per encoder frame
    int32_t interval = 1;             // I, encoder frames between partial decodes
};

struct MoonshineStreamingSession : transcribe_session {
    ~MoonshineStreamingSession() override;

    MoonshineStreamingKvCache cache;
    bool enc_flash = true;
    bool dec_flash = true;
    int32_t cross_len = 0;  // T of the last decode
    StreamState stream;
};

// ---- networks (builders only create nodes; every handle may be null on refusal)

struct EncoderBuild {
    ggml_tensor * audio = nullptr;  // "enc.audio.in" F32 [n]
    std::vector<ggml_tensor *> masks;  // "enc.swa_mask.%d" F32 [T, T]
    ggml_tensor * out = nullptr;    // "enc.final" [E, T]
    ggml_tensor * cmvn = nullptr;
    ggml_tensor * comp = nullptr;
    ggml_tensor * linear = nullptr;
    ggml_tensor * conv1 = nullptr;
    ggml_tensor * conv2 = nullptr;
    std::vector<ggml_tensor *> blocks;
    ggml_cgraph * graph = nullptr;
    int32_t T = 0;
};

struct AdapterBuild {
    ggml_tensor * frames = nullptr;   // "adapter.encoder_in" F32 [E, T]
    ggml_tensor * pos_ids = nullptr;  // "adapter.pos_ids" I32 [T]
    ggml_tensor * out = nullptr;      // "adapter.out" [D, T]
    ggml_tensor * pos_emb = nullptr;
    ggml_cgraph * graph = nullptr;
};

struct CrossKVProjectionBuild {
    ggml_tensor * frames = nullptr;  // "dec.encoder_in_adapted.proj" F32 [D, n]
    std::vector<ggml_tensor *> k;    // "xkv.proj.k.%d" F32 [D, n]
    std::vector<ggml_tensor *> v;
    ggml_cgraph * graph = nullptr;
};

struct CrossKVCommitBuild {
    std::vector<ggml_tensor *> k_in;  // "xkv.commit.k_in.%d" F32 [D, T]
    std::vector<ggml_tensor *> v_in;
    ggml_cgraph * graph = nullptr;
};

struct DecoderBuild {
    ggml_tensor * tokens = nullptr;  // "dec.token_ids" I32 [n_tokens]
    ggml_tensor * pos = nullptr;     // "dec.pos_ids" I32 [n_tokens]
    ggml_tensor * frames = nullptr;  // adapted-frame input of the cross builders
    ggml_tensor * mask = nullptr;    // "dec.causal_mask" F32 [n_kv, n_tokens], only for n_tokens >= 2
    ggml_tensor * out = nullptr;     // log-probabilities, or the raw logits with argmax
    ggml_tensor * argmax = nullptr;  // "dec.argmax" I32
    ggml_tensor * emb = nullptr;
    ggml_tensor * emb_sum = nullptr;
    std::vector<ggml_tensor *> blocks;
    ggml_tensor * before_head = nullptr;
    ggml_tensor * logits_raw = nullptr;
    ggml_tensor * logprobs = nullptr;
    ggml_cgraph * graph = nullptr;
};

// The window is n_kv, the frames T_max.
using StepBuild = kit::BatchedStepGraph;

// Row i = query frame, column j = key frame: 0 when (j <= i and i - j < left)
// or (j > i and j - i < right), else -infinity. `out` holds T * T floats.
void build_sliding_window_mask(int32_t T, int32_t left, int32_t right, float * out);

// Encoder frames of n samples (already padded to a multiple of L):
// ceil(ceil(f / 2) / 2) for f = n / L input frames, 0 when n < L.
int32_t encoder_t_enc(const MoonshineStreamingHParams & hp, int64_t n_samples);

// Left context Lc' (attention only) and right context Rc in encoder frames.
int32_t attention_left_context(const MoonshineStreamingHParams & hp);
int32_t attention_right_context(const MoonshineStreamingHParams & hp);

// Rotated components per decoder head: floor(factor * Dhd) made even.
int32_t rotary_dims(int32_t head_dim, float partial_rotary_factor);
// Head width used inside attention (zero-padded to the configured multiple).
int32_t padded_head_dim(const MoonshineStreamingHParams & hp, int32_t configured_head_dim);
// True when block i of n is a debug tap.
bool dump_block_index(int32_t i, int32_t n);

EncoderBuild build_encoder_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int32_t n_samples, bool flash,
                                 bool cpu_gelu = true);
AdapterBuild build_adapter_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int32_t T);
DecoderBuild build_cross_kv_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                  const MoonshineStreamingHParams & hp, const MoonshineStreamingKvCache & cache,
                                  int32_t T);
CrossKVProjectionBuild build_cross_kv_projection_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                                       const MoonshineStreamingHParams & hp, int32_t n_frames);
CrossKVCommitBuild build_cross_kv_commit_graph(ggml_context * ctx, const MoonshineStreamingHParams & hp,
                                               const MoonshineStreamingKvCache & cache, int32_t T);
DecoderBuild build_decoder_graph_kv(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                    const MoonshineStreamingHParams & hp, const MoonshineStreamingKvCache & cache,
                                    int32_t n_tokens, int32_t n_past, int32_t T, bool argmax_on_device, bool flash);
DecoderBuild build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                          const MoonshineStreamingHParams & hp,
                                          const MoonshineStreamingKvCache & cache, int32_t T_max, int32_t B);
StepBuild build_step_graph_batched(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                   const MoonshineStreamingHParams & hp, const MoonshineStreamingKvCache & cache,
                                   int32_t n_kv, int32_t T_max, int32_t B, bool flash);

// ---- loading

transcribe_status read_moonshine_streaming_hparams(const gguf_context * ctx, MoonshineStreamingHParams & hp);
transcribe_status build_moonshine_streaming_weights(ggml_context * ctx, const MoonshineStreamingHParams & hp,
                                                    MoonshineStreamingWeights & w);
void apply_family_invariants(MoonshineStreamingModel & model);
// max_audio_ms: min(P * L / 4, P * 250), 0 when P < 1 or L < 1.
int64_t max_audio_ms(const MoonshineStreamingHParams & hp);

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model);

// ---- sessions and runs (run.cpp, batch.cpp)

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params);

// Host-side steps shared by the runs and the stream operations.
std::vector<float> right_pad_pcm(const float * samples, int64_t n, int32_t frame_len);
// Encoder window W: TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW when it parses
// to 1 ... 1048576 (leading digits suffice), else 1024.
int32_t encoder_window_frames();
transcribe_status encode_pcm_to_host(MoonshineStreamingSession & s, const float * samples, int64_t n, bool dumps,
                                     std::vector<float> & frames, int32_t & T);
transcribe_status encode_window_to_host(MoonshineStreamingSession & s, const float * samples, int64_t n, bool dumps,
                                        std::vector<float> & frames, int32_t & T);
transcribe_status apply_adapter_window(MoonshineStreamingSession & s, const float * frames, int32_t T, int32_t start,
                                       bool dumps, std::vector<float> & adapted);
transcribe_status ensure_kv_cache_for_T(MoonshineStreamingSession & s, int32_t T);
bool ensure_sched(MoonshineStreamingSession & s);
// Greedy decode of T cross frames already in the cache.
transcribe_status decode_from_kv_cache(MoonshineStreamingSession & s, int32_t T, bool dump, bool quiet);
// Token budget of T encoder frames: floor(T * 4L * 13 / 32000) + 24, capped at P.
int32_t token_budget(const MoonshineStreamingHParams & hp, int32_t T);
using kit::is_gpu_class;

// ---- streams (stream_ops.cpp)

transcribe_status stream_validate(const transcribe_session * session, const transcribe_run_params * params,
                                  const transcribe_stream_params * stream);
transcribe_status stream_begin(transcribe_session * session, const transcribe_run_params * params,
                               const transcribe_stream_params * stream);
transcribe_status stream_feed(transcribe_session * session, const float * samples, int32_t n_samples,
                              transcribe_stream_update * update);
transcribe_status stream_finalize(transcribe_session * session, transcribe_stream_update * update);
transcribe_status stream_reset(transcribe_session * session);
bool accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind);

// Length of the token prefix the last N hypotheses agree on (N = the
// session's history depth, 0 meaning 3); appends `tokens` to the history.
int32_t stable_token_prefix_from_history(MoonshineStreamingSession & s, const std::vector<int32_t> & tokens);

}  // namespace transcribe::moonshine_streaming
