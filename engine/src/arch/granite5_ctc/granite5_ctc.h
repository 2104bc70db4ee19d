// The granite5_ctc family (architecture "granite_speech5_ctc"): a Conformer
// CTC recogniser. Log-mel frames with first-order deltas, two frames stacked
// into one; a Conformer encoder whose self-attention works inside blocks of
// context_size frames with learned relative positions, whose convolution
// modules halve the frame rate at chosen layers, and which feeds its
// intermediate CTC posteriors back once (self-conditioning); a linear CTC
// head decoded greedily on the host.
//
// For T encoder frames and B utterances (shapes innermost first):
//   stacked input                                     [input_dim, T, B]
//   input linear                                      [hidden, T, B]
//   per block: ½ FF, block attention, conv module (stride 2 and pairwise
//   averaging on a subsampling layer), ½ FF, norm     [hidden, T', B]
//   after block self_cond_layer - 1: x += bypass(softmax(ctc(x)))
//   CTC head                                          [output_dim, T_out, B]
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "arch/kit/frame_keys.h"
#include "arch/kit/loaded_model.h"
#include "backend/transcribe_backend.h"
#include "core/model.h"
#include "frontend/mel_frontend.h"
#include "gguf.h"
#include "products/registry.h"
#include "loader/loader.h"
#include "loader/weights.h"
#include "runtime/ctc_greedy.h"
#include "text/tokenizer.h"
#include "transcribe.h"

namespace transcribe::granite_speech5_ctc {
extern const ArchOps arch;
}

namespace transcribe::granite5_ctc {

using granite_speech5_ctc::arch;

inline constexpr const char * k_name = "granite5_ctc";
inline constexpr const char * k_default_variant = "granite-speech-5.0-470m-turboctc";
inline constexpr int32_t k_graph_nodes = 16384;
// Blocks that one graph holds: the scheduler keeps the graph's nodes and
// leaves in one table of k_graph_nodes entries; a block of a ragged batch
// takes 93 nodes and 32 leaves, the self-conditioning 8 once, the rest of the
// graph about 15.
inline constexpr int32_t k_max_layers = (k_graph_nodes - 128) / 128;
inline constexpr size_t k_compute_ctx_bytes = 16777216;
inline constexpr float k_norm_eps = 1e-5f;

// The front end's frame geometry (the base struct) with the family's own.
struct Granite5CtcHParams : kit::FrameGeometryKeys {
    std::string variant;
    int32_t n_layers = 0;
    int32_t hidden = 0;
    int32_t n_heads = 0;
    int32_t head_dim = 0;
    int32_t intermediate = 0;
    int32_t input_dim = 0;
    int32_t output_dim = 0;
    int32_t conv_kernel_size = 0;
    int32_t conv_expansion = 0;
    int32_t context_size = 0;
    int32_t max_pos_emb = 0;
    int32_t self_cond_layer = 0;
    std::vector<int32_t> subsample_layers;  // ascending
    int32_t blank_id = 0;
    std::string frontend_type;
    std::string pad_mode;
    std::string mel_norm;
    float dither = 0.0f;
    bool deltas = true;
    int32_t delta_win_length = 0;
    float logmel_floor_db = 0.0f;
    int32_t stack_factor = 0;

    bool is_subsampling(int32_t layer) const;
    // In 64 bits: the loader refuses a product outside the 32-bit range.
    int64_t conv_channels() const { return int64_t(hidden) * conv_expansion; }
};

struct Granite5CtcEncBlock {
    ggml_tensor * norm_ff1_w = nullptr, * norm_ff1_b = nullptr;
    ggml_tensor * ff1_w1 = nullptr, * ff1_b1 = nullptr;  // [hidden, intermediate]
    ggml_tensor * ff1_w2 = nullptr, * ff1_b2 = nullptr;  // [intermediate, hidden]
    ggml_tensor * norm_attn_w = nullptr, * norm_attn_b = nullptr;
    ggml_tensor * attn_q = nullptr;        // [hidden, A]
    ggml_tensor * attn_kv = nullptr;       // [hidden, 2A]: keys, then values
    ggml_tensor * attn_out_w = nullptr;    // [A, hidden]
    ggml_tensor * attn_out_b = nullptr;
    ggml_tensor * rel_pos_emb = nullptr;   // [head_dim, 2 max_pos_emb + 1]
    ggml_tensor * norm_conv_w = nullptr, * norm_conv_b = nullptr;
    ggml_tensor * pw1_w = nullptr, * pw1_b = nullptr;  // [hidden, 2C], [2C]
    ggml_tensor * dw_w = nullptr;                       // [kernel, 1, C]
    ggml_tensor * bn_w = nullptr, * bn_b = nullptr, * bn_mean = nullptr, * bn_var = nullptr;  // [C]
    ggml_tensor * pw2_w = nullptr, * pw2_b = nullptr;  // [C, hidden], [hidden]
    ggml_tensor * bn_scale = nullptr, * bn_shift = nullptr;  // [C], folded at load
    ggml_tensor * norm_ff2_w = nullptr, * norm_ff2_b = nullptr;
    ggml_tensor * ff2_w1 = nullptr, * ff2_b1 = nullptr;
    ggml_tensor * ff2_w2 = nullptr, * ff2_b2 = nullptr;
    ggml_tensor * norm_out_w = nullptr, * norm_out_b = nullptr;
};

struct Granite5CtcWeights {
    ggml_tensor * input_w = nullptr, * input_b = nullptr;      // [input_dim, hidden]
    ggml_tensor * ctc_w = nullptr, * ctc_b = nullptr;          // [hidden, output_dim]
    ggml_tensor * bypass_w = nullptr, * bypass_b = nullptr;    // [output_dim, hidden]
    std::vector<Granite5CtcEncBlock> blocks;
    ggml_tensor * mel_filterbank = nullptr;  // [n_fft / 2 + 1, num_mels]
    ggml_tensor * window = nullptr;          // [win_length]
};

// `packed` holds the encoder's Q8_0 and F16 products.
struct Granite5CtcModel : kit::LoadedModel {
    ~Granite5CtcModel() override;

    Granite5CtcHParams hp;
    Granite5CtcWeights w;
    ggml_context * fusion_ctx = nullptr;   // folded batch-norm scale and shift
    ggml_backend_buffer_t fusion_buffer = nullptr;
    std::optional<MelFrontend> mel;
};

struct Granite5CtcSession : transcribe_session {
    std::vector<float> enc_input;  // T_enc x input_dim (x B in a batch)
    std::vector<float> logits;     // T_out x output_dim (x B in a batch)
};

// One sequence length met while walking the blocks.
struct BlockGeometry {
    int32_t length = 0;
    int32_t n_blocks = 0;   // ceil(length / context_size)
    int32_t halvings = 0;   // subsampling layers before it
    ggml_tensor * pad_mask = nullptr;    // [C, C, n_blocks B]
    ggml_tensor * zero_pad = nullptr;    // [hidden, n_blocks C - length, B] when length is no multiple of C
    ggml_tensor * frame_mask = nullptr;  // [1, length, B] when the batch is ragged
};

struct EncoderBuild {
    ggml_tensor * input = nullptr;      // [input_dim, T_enc, B]
    ggml_tensor * pos_rows = nullptr;   // I32 [2C - 1]
    std::vector<BlockGeometry> geometries;
    std::vector<int32_t> block_geometry;  // geometry index of every block
    ggml_tensor * out = nullptr;        // "enc.out"
    ggml_tensor * logits = nullptr;     // "enc.ctc_logits"
    ggml_cgraph * graph = nullptr;
    int32_t T_out = 0;
    int32_t batch = 0;
    std::vector<int32_t> valid_out;     // final valid lengths
    std::vector<std::pair<std::string, ggml_tensor *>> named;  // for the dumps
    bool too_short = false;             // the walk ran out of frames at a subsampling layer
};

// ---- loading (granite5_ctc_load.cpp)

void apply_family_invariants(Granite5CtcModel & m);
transcribe_status read_granite5_ctc_hparams(const gguf_context * ctx, Granite5CtcHParams & hp);
transcribe_status build_granite5_ctc_weights(ggml_context * ctx, const Granite5CtcHParams & hp,
                                             Granite5CtcWeights & w);
transcribe_status fuse_batch_norm(Granite5CtcModel & m);
// Packs the encoder's matrix products for the int8 / bf16 products.
transcribe_status pack_encoder_products(Granite5CtcModel & m);
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out);
transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);

// ---- encoder input and graph inputs (granite5_ctc_input.cpp)

// Mel frames (with deltas), two stacked per row: OK, INVALID_ARGUMENT or GGUF_LOAD_ERROR.
transcribe_status compute_encoder_input(const MelFrontend & mel, const Granite5CtcHParams & hp, const float * samples,
                                        int32_t count, int32_t threads, std::vector<float> & out, int32_t & T_enc);
std::vector<int32_t> precompute_pos_rows(int32_t context_size, int32_t max_pos_emb);
std::vector<float> precompute_pad_mask(int32_t context_size, int32_t T, const std::vector<int32_t> & valid);
std::vector<float> precompute_frame_mask(int32_t T, const std::vector<int32_t> & valid);

// ---- encoder graph (granite5_ctc_graph.cpp)

// Whether T_enc input frames keep at least one frame through every
// subsampling layer (the graph refuses a sequence that they empty).
bool survives_subsampling(const Granite5CtcHParams & hp, int32_t T_enc);
EncoderBuild build_encoder_graph(ggml_context * ctx, const Granite5CtcWeights & w, const Granite5CtcHParams & hp,
                                 int32_t T_enc, const std::vector<int32_t> & valid);

// ---- runs (granite5_ctc_run.cpp)

transcribe_status run_encoder(Granite5CtcSession & s, const Granite5CtcModel & m, int32_t T_enc,
                              const std::vector<int32_t> & valid, EncoderBuild & build);
void decode_and_populate(Granite5CtcSession & s, const Granite5CtcModel & m, const float * logits, int32_t T,
                         int32_t V, int64_t duration_ms, int32_t batch_index);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params);
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params);

// ---- CTC collapse and results (the engine's shared greedy CTC)

using CtcToken = ctc::CtcToken;

inline void ctc_greedy_collapse(const float * logits, int32_t T, int32_t V, int32_t blank_id,
                                std::vector<CtcToken> & out) {
    ctc::greedy_collapse(logits, T, V, blank_id, out);
}

// The hyper-parameters are accepted and not read.
inline void build_result(transcribe_session & session, const Tokenizer & tokenizer, const Granite5CtcHParams &,
                         const std::vector<CtcToken> & tokens, int64_t duration_ms) {
    ctc::build_result(session, tokenizer, tokens, duration_ms);
}

}  // namespace transcribe::granite5_ctc
