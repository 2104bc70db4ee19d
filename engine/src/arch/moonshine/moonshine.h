// The moonshine family: an attention encoder-decoder recogniser that reads the
// raw 16 kHz waveform. A three-layer convolution stem turns samples into
// encoder frames; a transformer encoder (GELU feed-forward, partial rotary
// positions) feeds a transformer decoder with a self-attention cache,
// cross-attention to the encoder output, a SwiGLU feed-forward and an output
// head tied to the token embedding. Decoding is greedy.
//
// Shapes are written innermost first (ggml order).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "arch/kit/compute_ctx.h"
#include "arch/kit/loaded_model.h"
#include "arch/kit/prenorm_blocks.h"
#include "arch/kit/stack_keys.h"
#include "arch/kit/step_io.h"
#include "backend/transcribe_backend.h"
#include "blocks/frame_conv.h"
#include "blocks/flat_kv.h"
#include "core/model.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "products/paths.h"
#include "products/registry.h"
#include "loader/weights.h"
#include "text/tokenizer.h"
#include "transcribe.h"

namespace transcribe::moonshine {

extern const ArchOps arch;

inline constexpr const char * k_default_variant = "moonshine";

// The decoder's defaults for its absent optional keys.
struct MoonshineTokenDefaults {
    static constexpr bool tie = true;
    static constexpr float rotary = 0.9f;
};

// Hyper-parameters, filled from the "stt.moonshine.*", "stt.frontend.*" and
// "stt.capability.*" keys in this order, the decoder's head and token keys
// (the base struct) after the two stacks.
struct MoonshineHParams : kit::DecoderTokenKeys<MoonshineTokenDefaults> {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_n_kv_heads = 0;
    int32_t enc_ffn_dim = 0;
    std::string enc_activation;
    int32_t dec_n_layers = 0;
    int32_t dec_d_model = 0;
    int32_t dec_n_heads = 0;
    int32_t dec_n_kv_heads = 0;
    int32_t dec_ffn_dim = 0;  // width of one SwiGLU half
    std::string dec_activation;
    std::vector<int32_t> conv_channels;
    std::vector<int32_t> conv_kernel_sizes;
    std::vector<int32_t> conv_strides;
    int32_t groupnorm_num_groups = 1;
    float groupnorm_eps = 1e-5f;
    std::string frontend_type;
    int32_t sample_rate = 0;
    bool cap_lang_detect = false;
    bool cap_translate = false;
    bool cap_timestamps = false;
};

// Encoder blocks: width d, attention d, feed-forward f_e; decoder blocks:
// width d, feed-forward f_d.
using MoonshineEncBlock = kit::PrenormEncoderBlock;
using MoonshineDecBlock = kit::PrenormDecoderBlock;

// Handles into the model's weight context (not owned separately).
struct MoonshineWeights {
    ggml_tensor * conv0 = nullptr;  // [k0, 1, c0], no bias
    ggml_tensor * conv1 = nullptr;  // [k1, c0, c1]
    ggml_tensor * conv1_b = nullptr;
    ggml_tensor * conv2 = nullptr;  // [k2, c1, c2]
    ggml_tensor * conv2_b = nullptr;
    ggml_tensor * norm_w = nullptr;  // stem GroupNorm scale [d]
    ggml_tensor * norm_b = nullptr;  // stem GroupNorm shift [d]
    ggml_tensor * enc_final_norm = nullptr;
    std::vector<MoonshineEncBlock> enc;
    ggml_tensor * token_embd = nullptr;  // [d, V], also the output head
    ggml_tensor * dec_final_norm = nullptr;
    std::vector<MoonshineDecBlock> dec;
};

// `packed`: the encoder's Q8_0 and F16 products.
struct MoonshineModel : kit::LoadedModel {
    MoonshineHParams hp;
    MoonshineWeights w;
    // The stem's three convolutions as CPU nodes (all three, or none: then
    // the stem is built from ggml's operations).
    std::unique_ptr<blocks::FrameConv> stem[3];
};

// Decoder caches: self keys (after rotation) and values, and the encoder
// output projected per block for cross-attention. One buffer holds all four
// 1-D tensors, all F32 or all F16. Layout (a position's d values are its H
// head vectors one after another):
//   single:  self  ((l * capacity + p) * d + h * hd + i)
//            cross ((l * T + t) * d + h * hd + i)
//   batched: self  (((l * B + b) * capacity + p) * d + ...)
//            cross (((l * B + b) * T + t) * d + ...)
struct MoonshineKvCache : blocks::FlatKv {
    int32_t capacity = 0;
    int32_t n_filled = 0;
    int32_t n_filled_2 = 0;  // kept equal to n_filled
    int32_t cross_len = 0;
    int32_t batch = 1;
    bool cross_ready = false;
    // The CPU's step nodes read the cross-attention keys and values channel
    // by channel: block l's channel c holds its frames at
    // ((l * d + c) * cross_len + t) (F32 single caches only).
    bool cross_by_channel = false;

    void free();
};

bool kv_cache_init(MoonshineKvCache & cache, ggml_backend_t backend, int32_t capacity, int32_t cross_len, int32_t d,
                   int32_t n_layers, ggml_type type);
bool kv_cache_init_batched(MoonshineKvCache & cache, ggml_backend_t backend, int32_t capacity, int32_t cross_len,
                           int32_t d, int32_t n_layers, int32_t batch, ggml_type type);

struct MoonshineSession : transcribe_session {
    ~MoonshineSession() override;

    std::vector<float> enc_out;  // T x d, frame-major
    int32_t T = 0;
    MoonshineKvCache cache;
    bool enc_flash = true;
    bool dec_flash = true;
};

// ---- graph builders (descriptions only; every handle may be null on refusal)

struct MoonshineEncoderGraph {
    ggml_tensor * audio = nullptr;  // "enc.audio.in" F32 [n]
    ggml_tensor * pos = nullptr;    // "enc.pos_ids" I32 [T]
    ggml_tensor * out = nullptr;    // "enc.final" [d, T]
    ggml_tensor * conv1 = nullptr;
    ggml_tensor * groupnorm = nullptr;
    ggml_tensor * conv2 = nullptr;
    ggml_tensor * conv3 = nullptr;
    std::vector<ggml_tensor *> blocks;
    ggml_cgraph * graph = nullptr;
    int32_t T = 0;
    bool too_short = false;  // refused because the input is below the stem's receptive field
};

struct MoonshineCrossKvGraph {
    ggml_tensor * enc_out = nullptr;  // "dec.encoder_out"
    ggml_cgraph * graph = nullptr;
};

struct MoonshineDecoderGraph {
    ggml_tensor * tokens = nullptr;  // "dec.token_ids" I32 [n_tok]
    ggml_tensor * pos = nullptr;     // "dec.pos_ids" I32 [n_tok]
    ggml_tensor * mask = nullptr;    // "dec.causal_mask" F32 [n_kv, n_tok], only for n_tok >= 2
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

struct MoonshineStepGraph {
    ggml_tensor * token = nullptr;   // "step.token_id" I32 [1]
    ggml_tensor * pos = nullptr;     // "step.pos_id" I32 [1]
    ggml_tensor * kv_idx = nullptr;  // "step.kv_idx" I64 [1]
    ggml_tensor * mask = nullptr;    // "step.mask" F16 [S, 1]
    ggml_tensor * argmax = nullptr;  // "step.argmax" I32 [1]
    int32_t span = 0;
    ggml_cgraph * graph = nullptr;
};

// The window is the step's span S.
using MoonshineBatchedStepGraph = kit::BatchedStepGraph;

// Encoder frames of the stem for n samples; 0 when the input is shorter than
// the stem's receptive field.
int32_t stem_frames(const MoonshineHParams & hp, int64_t n_samples);

// Whether the decoder's heads are used at their own width (no padding), as
// the CPU's step attention nodes need.
bool heads_unpadded(const MoonshineHParams & hp);

// Rotated components per head: floor(hd * partial_rotary_factor) made even.
int32_t rotary_dims(int32_t hd, float partial_rotary_factor);

// cpu_gelu: the GELUs run as the CPU's fast exact form (runtime/gelu_erf.h);
// false keeps ggml's operation, which every back end has. stem: the three
// prepared stem convolutions (CPU nodes), or null for ggml's operations.
MoonshineEncoderGraph build_encoder_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                          int32_t n_samples, bool flash, bool cpu_gelu = true,
                                          const std::unique_ptr<blocks::FrameConv> * stem = nullptr);

// Prepares the stem's convolutions as CPU nodes (model.stem); false with
// `error` when the library refuses them (the stem then stays on ggml's
// operations).
bool prepare_stem(MoonshineModel & model, std::string & error);
MoonshineCrossKvGraph build_cross_kv_graph(ggml_context * ctx, const MoonshineWeights & w,
                                           const MoonshineHParams & hp, const MoonshineKvCache & cache, int32_t T);
MoonshineDecoderGraph build_decoder_graph_kv(ggml_context * ctx, const MoonshineWeights & w,
                                             const MoonshineHParams & hp, const MoonshineKvCache & cache,
                                             int32_t n_tokens, int32_t n_past, int32_t T, bool want_argmax, bool flash);
// Cross-attention of x over block `layer`'s cached keys and values, added to
// `residual` when it is given; with `step_nodes` (one token, the CPU's step
// graph) both products are step-product nodes under those kernels where they
// fit.
ggml_tensor * mha_cross_cached(ggml_context * ctx, ggml_tensor * x, const MoonshineKvCache & cache, ggml_tensor * wq,
                               ggml_tensor * wo, const MoonshineHParams & hp, int32_t H, int32_t d, int32_t layer,
                               int32_t T, bool flash, ggml_tensor * residual = nullptr,
                               const products::Q8InPlace * step_nodes = nullptr);
MoonshineStepGraph build_step_graph(ggml_context * ctx, const MoonshineWeights & w, const MoonshineHParams & hp,
                                    const MoonshineKvCache & cache, int32_t span, int32_t T, bool flash,
                                    const products::Paths & paths);
MoonshineCrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const MoonshineWeights & w,
                                                   const MoonshineHParams & hp, const MoonshineKvCache & cache,
                                                   int32_t T, int32_t batch);
MoonshineBatchedStepGraph build_step_graph_batched(ggml_context * ctx, const MoonshineWeights & w,
                                                   const MoonshineHParams & hp, const MoonshineKvCache & cache,
                                                   int32_t span, int32_t T, int32_t batch, bool flash);

// ---- loading, sessions and runs (the operation table's slots)

transcribe_status read_moonshine_hparams(const gguf_context * ctx, MoonshineHParams & hp);
transcribe_status build_moonshine_weights(ggml_context * ctx, const MoonshineHParams & hp, MoonshineWeights & w);
void apply_family_invariants(MoonshineModel & model);

transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out_model);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params);
transcribe_status run_batch_serial(transcribe_session * session, const float * const * samples,
                                   const int32_t * n_samples, int32_t n_items, const transcribe_run_params * params);

// Shared by the runs: the scheduler over the model's back ends (created when
// the session has none), and the result of one decoded token list.
bool ensure_sched(MoonshineSession & s, const MoonshineModel & m);
// Graph room of that scheduler. Its per-node tables (about 1 KiB per unit of
// room) are made and zeroed afresh for every run, so the room follows the
// model: the largest graph, a decoder step, holds about 60 nodes and leaves
// per layer; 128 per layer of both stacks plus 1024, at most 16384.
size_t sched_graph_size(const MoonshineHParams & hp);
using kit::is_gpu_class;
// Smallest power of two that is at least 64 and at least n.
int32_t pow2_span(int32_t n);

}  // namespace transcribe::moonshine
