// The attention encoder-decoder base of the cohere and canary families.
//
// Network: 128-band log-mel features, 8x convolutional subsampling, conformer
// blocks with relative-position self-attention and a batch-normalised
// convolution module (the engine's pre-encode and conformer blocks), an
// optional linear map into the decoder's width, and a pre-norm transformer
// decoder with learned absolute positions, a layer norm on the embeddings,
// self-attention over a key-value cache, cross-attention over the encoder
// output, a ReLU or SiLU feed-forward and a linear head. Decoding is greedy
// after a family-made prompt, under the engine's repetition guard.
//
// A family reads its own keys and tensor names into these records, names its
// messages in a Texts table and supplies its prompt; the graphs, the caches,
// the single run and the batch run are shared. Shapes are written innermost
// first (ggml order): H is the decoder width, D the encoder width.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "arch/kit/conformer_block.h"
#include "arch/kit/frame_keys.h"
#include "arch/kit/keys.h"
#include "arch/kit/step_io.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/tensor_types.h"
#include "arch/kit/try.h"
#include "backend/transcribe_backend.h"
#include "blocks/pre_encode.h"
#include "blocks/conv.h"
#include "blocks/graph_util.h"
#include "blocks/flat_kv.h"
#include "core/model.h"
#include "frontend/mel_frontend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "products/registry.h"
#include "loader/file_limits.h"
#include "loader/loader.h"
#include "loader/tagged_keys.h"
#include "loader/weights.h"
#include "text/tokenizer.h"
#include "transcribe.h"

namespace transcribe::encdec {

// Which decoder activations a graph names and keeps for dumps.
enum class DecoderTaps : int32_t {
    EveryBlock = 0,  // "dec.block.%d.out" for blocks 0..63
    KeyLayers = 1,   // self-attention, cross-attention and feed-forward outputs of layers 0, L / 2, L - 1 (< 64)
};

// A family's names and messages. Every text is a printf format; a format may
// use fewer of the arguments its call site passes (the documented ones).
struct Texts {
    const char * tag;  // "cohere", "canary": first word of every message, name of the weights' loader
    // Graphs.
    int32_t mid_tap_offset;         // middle encoder tap: block layers / 2 + offset, when at least 1
    const char * enc_native_name;   // the last block's output
    const char * enc_out_name;      // the encoder graph's output (after the projection when there is one)
    const char * dump_mid_stage;    // stage of the middle tap's dump ("%d": its index)
    const char * dump_last_stage;   // stage of the last tap's dump ("%d": its index)
    const char * dump_native_stage;
    const char * dump_out_stage;
    DecoderTaps decoder_taps;
    bool depthwise_direct_default_gpu_only;  // direct depth-wise convolution by default only on Vulkan/CUDA
    // Cache.
    const char * kv_bad_type;  // (type)
    // Single run.
    const char * no_mel;
    const char * enc_ctx_oom;
    const char * enc_compute_failed;  // (status)
    const char * cache_oom;           // (n_ctx, T_enc, H, layers)
    const char * prompt_too_long;     // (prompt tokens, n_ctx)
    const char * cross_ctx_oom;
    const char * cross_alloc_oom;
    const char * prompt_ctx_oom;
    const char * prompt_alloc_oom;
    const char * gpu_step_ctx_oom;
    const char * gpu_step_compute_failed;  // (status, position)
    const char * context_full;             // (position); null: none
    const char * window_full;              // (window, position); null: none
    const char * truncated;                // (tokens, n_ctx)
    // Batch run.
    const char * encode_one_ctx_oom;
    const char * batch_cache_oom;  // (n_ctx, T_enc, H, layers, batch)
    const char * batch_cross_ctx_oom;
    const char * batch_cross_alloc_oom;
};

// Sizes of one model in the families' common terms.
struct Geometry {
    int32_t enc_layers = 0;
    int32_t enc_width = 0;  // D
    int32_t enc_heads = 0;
    int32_t enc_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t sub_channels = 0;
    int32_t num_mels = 0;
    int32_t max_enc_frames = 0;  // 0: no limit
    int32_t dec_layers = 0;
    int32_t dec_width = 0;  // H
    int32_t dec_heads = 0;
    int32_t dec_ff = 0;
    int32_t dec_max_positions = 0;
    bool relu = false;         // decoder feed-forward: ReLU, else SiLU
    bool log_softmax = true;   // "dec.logits" are log-probabilities when no arg-max is taken
    int32_t hop_length = 0;
    int32_t sample_rate = 0;
};

// One encoder block: 39 file tensors in catalogue order with the fused
// batch-norm scale and shift after the running variance. q_b is null once
// folded into the position biases.
using EncoderBlock = kit::ConformerBlock;

// One decoder layer: 26 tensors, each weight before its bias.
struct DecoderLayer {
    ggml_tensor * norm_self_w = nullptr, * norm_self_b = nullptr;
    ggml_tensor * self_q_w = nullptr, * self_q_b = nullptr;  // [H, H], [H]
    ggml_tensor * self_k_w = nullptr, * self_k_b = nullptr;
    ggml_tensor * self_v_w = nullptr, * self_v_b = nullptr;
    ggml_tensor * self_o_w = nullptr, * self_o_b = nullptr;
    ggml_tensor * norm_cross_w = nullptr, * norm_cross_b = nullptr;
    ggml_tensor * cross_q_w = nullptr, * cross_q_b = nullptr;
    ggml_tensor * cross_k_w = nullptr, * cross_k_b = nullptr;
    ggml_tensor * cross_v_w = nullptr, * cross_v_b = nullptr;
    ggml_tensor * cross_o_w = nullptr, * cross_o_b = nullptr;
    ggml_tensor * norm_ff_w = nullptr, * norm_ff_b = nullptr;
    ggml_tensor * ff_up_w = nullptr, * ff_up_b = nullptr;      // [H, I], [I]
    ggml_tensor * ff_down_w = nullptr, * ff_down_b = nullptr;  // [I, H], [H]
};

// Handles into the model's weight context (and its fused and folded copies).
struct Weights {
    conformer::PreEncodeView pre;
    std::vector<EncoderBlock> enc;
    ggml_tensor * proj_w = nullptr, * proj_b = nullptr;  // [D, H], [H]; null: the encoder output is used as it is
    ggml_tensor * tok_emb = nullptr;                     // [H, V]
    ggml_tensor * pos_emb = nullptr;                     // [H, positions]
    ggml_tensor * emb_norm_w = nullptr, * emb_norm_b = nullptr;
    std::vector<DecoderLayer> dec;
    ggml_tensor * final_norm_w = nullptr, * final_norm_b = nullptr;
    ggml_tensor * head_w = nullptr;  // [H, V]; the token embedding when the head is tied
    ggml_tensor * head_b = nullptr;  // [V]
};

// The decoder caches: self-attention keys and values (n_ctx positions per
// layer and utterance) and the cross-attention keys and values of the encoder
// output (T_enc frames per layer and utterance), four 1-D tensors of one type
// (F32 or F16) in one buffer. A row holds the H values of one position, head
// j at j * dh. Element offsets:
//   self:  ((l * batch + b) * n_ctx + p) * H
//   cross: ((l * batch + b) * T_enc + t) * H
struct KvCache : blocks::FlatKv {
    int32_t n_ctx = 0;
    int32_t n_past = 0;
    int32_t n_past_2 = 0;  // kept equal to n_past
    int32_t T_enc = 0;
    int32_t batch = 1;
    bool cross_ready = false;

    void free();
};

// Creates the single-utterance cache on `backend`, cleared to zero; logs its
// size at info level. False (logged) for a type other than F32 or F16 or a
// failed context or buffer.
bool kv_cache_init(KvCache & cache, const Texts & texts, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc,
                   int32_t width, int32_t layers, ggml_type type);
// The same with every size times `batch` (batch <= 1: kv_cache_init); no size line.
bool kv_cache_init_batched(KvCache & cache, const Texts & texts, ggml_backend_t backend, int32_t n_ctx,
                           int32_t T_enc, int32_t width, int32_t layers, int32_t batch, ggml_type type);

// Base of the family models.
struct Model : transcribe_model {
    ~Model() override;
    const Tokenizer * tokenizer() const override { return &tok; }

    const Texts * texts = nullptr;
    Tokenizer tok;
    Geometry geo;
    Weights w;
    int32_t eos_id = -1;  // the token that ends decoding
    ggml_context * weights_ctx = nullptr;  // tensor descriptions; data in `storage`
    BackendPlan plan;
    load_common::WeightStorage storage;
    ggml_context * bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    ggml_context * qbias_ctx = nullptr;
    ggml_backend_buffer_t qbias_buffer = nullptr;
    ggml_context * pw_ctx = nullptr;
    ggml_backend_buffer_t pw_buffer = nullptr;
    std::unique_ptr<MelFrontend> mel;  // present after a successful load
    std::unique_ptr<products::PackedSet> packed;  // the encoder's Q8_0 and F16 products, packed
};

// Base of the family sessions.
struct Session : transcribe_session {
    ~Session() override;
    void on_scratch_released() override { enc_out_tensor = nullptr; }

    ggml_tensor * enc_out_tensor = nullptr;  // inside the current compute context
    KvCache cache;
    std::vector<float> mel;        // band-major, as the front end returns it
    std::vector<float> pos_table;  // (2T - 1) x D
    std::vector<float> inv_freq;   // D / 2
    std::vector<float> enc_out;    // T x H
    bool enc_flash = true;
    bool dec_flash = true;
    // The last single run's decoder steps after the prompt pass and their
    // time (graph build and allocation, inputs, compute and the picked token).
    int32_t steps = 0;
    int64_t step_us = 0;
};

// ---- load-time pieces

// Element types a matrix, a convolution kernel and every other tensor may have.
using kit::f32_types;
using kit::kernel_types;
using kit::matrix_types;

// Looks up the pre-encode tensors and the encoder blocks (names "enc.pre_encode.*"
// and "enc.blocks.%d.*", table order) with the family's tag; 4 on the first
// failure (find_tensor has logged it).
transcribe_status find_encoder_tensors(ggml_context * ctx, const Geometry & g, const char * tag, Weights & w);

// One decoder-layer tensor as a family stores it: the slot it fills, its name
// after "<prefix><layer>.", and its shape in the decoder's width D and
// feed-forward width F (a matrix when it has two dimensions).
struct DecoderTensor {
    enum Shape { VecD, MatDD, MatDF, VecF, MatFD };
    ggml_tensor * DecoderLayer::*slot;
    const char * part;
    Shape shape;
};

// Sizes `layers` to `n_layers` (none once `get` has failed) and looks up each
// layer's tensors in the order of `table`, the first failure stopping the
// rest.
void find_decoder_layers(kit::TensorLookup & get, const char * prefix, int32_t n_layers, int64_t width, int64_t ff,
                         const std::vector<DecoderTensor> & table, std::vector<DecoderLayer> & layers);

// Folds every block's batch norm into one scale and shift per channel,
// allocated on the plan's last back end: OUT_OF_MEMORY when they cannot be placed.
transcribe_status fuse_batch_norm(Model & m);

// On a CPU primary, F32 copies of the F16 point-wise convolution weights
// that were not packed (after pack_encoder_products).
transcribe_status promote_conv_pw_to_f32_on_cpu(Model & m);

// Packs the encoder's matrices (the subsampler's output map, the blocks'
// feed-forward, attention and position matrices and point-wise kernels, the
// map into the decoder's width) for the CPU's weight products, once the
// weights are final. The decoder's matrices stay as they are.
transcribe_status pack_encoder_products(Model & m);

// The front end of both families from the stored settings (`mel`, as
// kit::mel_config makes it of the family's keys), whatever window and
// normalisation the file names: window "hann_symmetric", normalisation
// "per_feature", no dither, the file's filterbank and window tables when
// present (any other outcome than read or absent: GGUF_LOAD_ERROR).
transcribe_status build_mel_frontend(Model & m, MelConfig mel, const Loader & loader);

// The first checks of both families, on the encoder's sizes: all positive,
// the width a multiple of the head count. `tag` starts the message.
transcribe_status check_encoder_sizes(const Geometry & g, const char * tag);
// The decoder activations the graphs build: relu, silu or swish.
transcribe_status check_decoder_activation(const std::string & activation, const char * tag);

// Publishes the decoder's context from the geometry: cross-attention over the
// encoder output, `prompt_reserve` positions for the prompt and 512 for the
// output, one encoder frame of audio per token, 2 H values per layer and token.
void publish_decoder_context(Model & m, int32_t prompt_reserve);

// The front end's settings with the file's stored tables, refused here when
// the front end cannot run them: such a model would fail every run.
// Messages carry `tag`.
transcribe_status check_frontend(MelConfig mc, const Loader & loader, const char * tag);

// The rest of a family's load once its keys are read: the front end, the
// tensor catalogue (the family's `find_weights` over the file's tensor
// descriptions), the back ends and the weight data, then the fix-ups: the
// batch-norm folding, the family's own `fold` (none when null), the packed
// encoder products and the CPU's point-wise widening. Messages carry the
// tag of the model's texts.
transcribe_status load_network(Model & m, Loader & loader, const transcribe_model_load_params * params,
                               const MelConfig & mel,
                               const std::function<transcribe_status(ggml_context *)> & find_weights,
                               transcribe_status (*fold)(Model &));

// The encoder keys both families store, with the family's default for an
// absent use_bias (`UseBiasDefault`); their hyper-parameters derive from it.
template <bool UseBiasDefault>
struct EncoderKeys {
    int32_t enc_n_layers = 0;
    int32_t enc_d_model = 0;
    int32_t enc_n_heads = 0;
    int32_t enc_d_ff = 0;
    int32_t conv_kernel = 0;
    int32_t subsampling_factor = 0;
    int32_t subsampling_channels = 0;
    int32_t pos_emb_max_len = 0;
    bool enc_use_bias = UseBiasDefault;
};

// Reads the encoder keys under `prefix` ("stt.<family>.encoder."), in this
// order: n_layers (with the layer-count check), d_model, n_heads, d_ff,
// conv_kernel, subsampling_factor, subsampling_channels, pos_emb_max_len,
// then the optional use_bias (absent: `UseBiasDefault`). The first failing
// key's status.
template <bool UseBiasDefault>
transcribe_status read_encoder_keys(const gguf_context * ctx, const char * tag, const std::string & prefix,
                                    EncoderKeys<UseBiasDefault> & hp) {
    const auto u32 = kit::tagged_u32(tag);
    TRANSCRIBE_TRY(kit::read_conformer_sizes(
        ctx, tag, prefix,
        {&hp.enc_n_layers, &hp.enc_d_model, &hp.enc_n_heads, &hp.enc_d_ff, &hp.conv_kernel, &hp.subsampling_factor},
        u32));
    TRANSCRIBE_TRY(u32(ctx, prefix + "subsampling_channels", hp.subsampling_channels));
    TRANSCRIBE_TRY(u32(ctx, prefix + "pos_emb_max_len", hp.pos_emb_max_len));
    return read_optional_bool_kv(ctx, (prefix + "use_bias").c_str(), tag, UseBiasDefault, hp.enc_use_bias);
}

// The encoder's and the front end's part of the geometry, out of
// hyper-parameters that name them alike; the family adds the decoder's.
template <typename HParams>
Geometry encoder_geometry(const HParams & hp) {
    Geometry g;
    g.enc_layers = hp.enc_n_layers;
    g.enc_width = hp.enc_d_model;
    g.enc_heads = hp.enc_n_heads;
    g.enc_ff = hp.enc_d_ff;
    g.conv_kernel = hp.conv_kernel;
    g.subsampling_factor = hp.subsampling_factor;
    g.sub_channels = hp.subsampling_channels;
    g.num_mels = hp.num_mels;
    g.max_enc_frames = hp.pos_emb_max_len;
    g.hop_length = hp.hop_length;
    g.sample_rate = hp.sample_rate;
    return g;
}

// Encoder frames the 8x subsampling makes of n mel frames with factor s.
int32_t predict_t_enc(int32_t n_mel_frames, int32_t factor);
// Longest audio in milliseconds (0: no limit or unknown sizes).
int64_t max_audio_ms(int32_t max_enc_frames, int32_t factor, int32_t hop, int32_t sample_rate);
// Encoder frame duration in milliseconds (0 when a size is below 1).
double frame_ms(int32_t factor, int32_t hop, int32_t sample_rate);

// ---- graphs (descriptions only; a failed build returns an empty record)

struct EncoderGraph {
    ggml_tensor * mel_in = nullptr;  // "mel.in" F32 [frames, 128]
    ggml_tensor * pos_in = nullptr;  // "pos_emb.in" F32 [D, 2T - 1]; null without blocks
    ggml_tensor * out = nullptr;     // [H, T]
    ggml_tensor * pre_encode_out = nullptr;
    ggml_tensor * block0 = nullptr;
    ggml_tensor * mid = nullptr;
    ggml_tensor * last = nullptr;
    ggml_tensor * native = nullptr;  // the last block's output before the projection
    int32_t mid_index = -1;
    int32_t T = 0;
    ggml_cgraph * graph = nullptr;
};

struct CrossKvGraph {
    ggml_tensor * enc_out = nullptr;  // "dec.encoder_out" F32 [H, T(, B)]
    ggml_cgraph * graph = nullptr;
};

struct DecoderGraph {
    ggml_tensor * tokens = nullptr;  // "dec.token_ids" I32 [n]
    ggml_tensor * pos = nullptr;     // "dec.pos_ids" I32 [n]
    ggml_tensor * mask = nullptr;    // "dec.causal_mask" F32 [n_past + n, n], only for n >= 2
    ggml_tensor * logits = nullptr;  // "dec.logits" [V, n]
    ggml_tensor * argmax = nullptr;  // "dec.argmax" I32 [1]
    ggml_tensor * token_emb = nullptr;
    ggml_tensor * pos_emb = nullptr;
    ggml_tensor * embed_norm = nullptr;
    std::vector<ggml_tensor *> block_out;  // EveryBlock: one per block (up to 64)
    struct LayerTap {
        int32_t layer = 0;
        ggml_tensor * self_attn = nullptr, * cross_attn = nullptr, * ffn = nullptr;
    };
    std::vector<LayerTap> layer_taps;  // KeyLayers
    ggml_tensor * before_head = nullptr;
    ggml_tensor * logits_raw = nullptr;
    ggml_cgraph * graph = nullptr;
};

// How a fixed one-token step graph reads its self-attention cache.
enum class StepForm {
    Masked,  // a span of W rows under the "step.mask" input (any back end)
    Rows,    // rows 0..pos through one CPU node, products in step-product nodes (CPU back ends)
};

struct StepGraph {
    ggml_tensor * token = nullptr;   // "step.token_id" I32 [1]
    ggml_tensor * pos = nullptr;     // "step.pos_id" I32 [1]
    ggml_tensor * kv_idx = nullptr;  // "step.kv_idx" I64 [1]
    ggml_tensor * mask = nullptr;    // "step.mask" F16 [W, 1]; null in the rows form
    ggml_tensor * logits = nullptr;  // "step.logits_raw" F32 [V, 1]
    ggml_tensor * argmax = nullptr;  // "step.argmax" I32 [1]
    int32_t window = 0;
    ggml_cgraph * graph = nullptr;
};

using kit::BatchedStepGraph;

// kv_cast: the conformer blocks' flash key/value cast. Needs subsampling
// factor 8 and 128 mel bands.
EncoderGraph build_encoder_graph(ggml_context * ctx, const Texts & t, const Weights & w, const Geometry & g,
                                 int32_t n_mel_frames, blocks::KvCast kv_cast, bool flash, const char * backend_name,
                                 const conformer::ConvSwitches & conv_switches);
CrossKvGraph build_cross_kv_graph(ggml_context * ctx, const Texts & t, const Weights & w, const Geometry & g,
                                  const KvCache & cache, int32_t T_enc);
DecoderGraph build_decoder_graph_kv(ggml_context * ctx, const Texts & t, const Weights & w, const Geometry & g,
                                    const KvCache & cache, int32_t n_tokens, int32_t n_past, int32_t T_enc,
                                    bool want_argmax, bool flash);
// The cross-attention of layer l over the cached encoder keys and values.
ggml_tensor * mha_cross_cached(ggml_context * ctx, ggml_tensor * x, const KvCache & cache, const DecoderLayer & l,
                               int32_t heads, int32_t width, int32_t layer, int32_t T_enc, bool flash);
// In the rows form `paths` says whether the products are step-product nodes
// and whether they read Q8_0 weights in place (the model's plan.paths).
StepGraph build_step_graph(ggml_context * ctx, const Texts & t, const Weights & w, const Geometry & g,
                           const KvCache & cache, int32_t max_n_kv, int32_t T_enc, bool flash,
                           StepForm form = StepForm::Masked, const products::Paths & paths = products::default_paths());
CrossKvGraph build_cross_kv_graph_batched(ggml_context * ctx, const Weights & w, const Geometry & g,
                                          const KvCache & cache, int32_t T_max, int32_t batch);
BatchedStepGraph build_step_graph_batched(ggml_context * ctx, const Texts & t, const Weights & w, const Geometry & g,
                                          const KvCache & cache, int32_t max_n_kv, int32_t T_max, int32_t batch,
                                          bool flash);

// Node capacity of the encoder graph.
constexpr size_t kEncoderGraphNodes = 16384;

// Sinusoidal relative positions: row j of 2T - 1 rows of D values stands for
// position T - 1 - j; columns 2i and 2i + 1 hold sin and cos of position x
// exp(-ln(10000) 2i / D). `inv_freq` receives the D / 2 frequencies.
void fill_relative_positions(int32_t T, int32_t D, std::vector<float> & table, std::vector<float> & inv_freq);

// ---- runs

// Session settings shared by the families' init_context: thread count, cache
// precision, n_ctx, flash switches (encoder flash off on Metal).
void init_session(Session & s, Model & m, const transcribe_session_params * params);

// Decoder context of a run: the session's n_ctx bounded by the decoder's
// maximum positions (1024 when those are below 1).
int32_t decoder_context(const Session & s, const Geometry & g);
// Output budget: 12 tokens per second of encoder output (T frames of
// `frame_ms` each, T itself without a duration), at least 512.
int32_t output_budget(double frame_ms, int32_t T);

// What a family adds to a run.
struct RunRequest {
    // Builds the prompt once the encoder has run; logs its own refusals.
    std::function<transcribe_status(std::vector<int32_t> & prompt)> build_prompt;
    // Result texts: strippable special tokens left out of the text; tokens
    // decoded before the generated ones in the raw text.
    bool strip_specials = false;
    std::vector<int32_t> raw_prefix;
};

transcribe_status run(Session & s, const float * pcm, int32_t n_samples, RunRequest & request);

struct BatchRequest {
    // The single run of one utterance (the serial path).
    std::function<transcribe_status(const float * pcm, int32_t n)> run_one;
    // The batched path's prompt; a non-zero status ends the call without
    // results and without a message.
    std::function<transcribe_status(std::vector<int32_t> & prompt)> build_prompt;
    bool strip_specials = false;
};

transcribe_status run_batch(Session & s, const float * const * pcm, const int32_t * n_samples, int32_t n,
                            BatchRequest & request);

// Whether the primary back end decodes token by token and batches serially
// (unknown, CPU and accelerator kinds) rather than with one step graph.
bool is_cpu_class(BackendKind kind);

}  // namespace transcribe::encdec
