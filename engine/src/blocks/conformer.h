// One conformer encoder layer as a ggml graph: half-step feed-forward,
// relative-position multi-head self-attention, convolution module, second
// half-step feed-forward and a final layer norm. Graph builders only: they
// add nodes to the caller's context (and cache copies to params.graph), keep
// no state and return null for a geometry error they detect.
#pragma once

#include "blocks/conv.h"
#include "blocks/graph_util.h"
#include "ggml.h"

namespace transcribe::conformer {

// Weights of one layer; null where a term is optional (every bias).
struct BlockView {
    ggml_tensor * ff1_norm_w = nullptr, * ff1_norm_b = nullptr;
    ggml_tensor * ff1_w1 = nullptr, * ff1_b1 = nullptr;  // [d, d_ff], [d_ff]
    ggml_tensor * ff1_w2 = nullptr, * ff1_b2 = nullptr;  // [d_ff, d], [d]
    ggml_tensor * att_norm_w = nullptr, * att_norm_b = nullptr;
    ggml_tensor * q_w = nullptr, * q_b = nullptr;
    ggml_tensor * k_w = nullptr, * k_b = nullptr;
    ggml_tensor * v_w = nullptr, * v_b = nullptr;
    ggml_tensor * out_w = nullptr, * out_b = nullptr;
    ggml_tensor * pos_w = nullptr;                            // [d, d], no bias
    ggml_tensor * pos_bias_u = nullptr, * pos_bias_v = nullptr;  // [d_head, heads]
    ggml_tensor * conv_norm_w = nullptr, * conv_norm_b = nullptr;
    ggml_tensor * pw1_w = nullptr, * pw1_b = nullptr;  // 2*d*d elements, [2d]
    ggml_tensor * dw_w = nullptr, * dw_b = nullptr;    // k*d elements, [d]
    ggml_tensor * pw2_w = nullptr, * pw2_b = nullptr;  // d*d elements, [d]
    ggml_tensor * bn_scale = nullptr, * bn_shift = nullptr;
    ggml_tensor * conv_ln_w = nullptr, * conv_ln_b = nullptr;
    ggml_tensor * ff2_norm_w = nullptr, * ff2_norm_b = nullptr;
    ggml_tensor * ff2_w1 = nullptr, * ff2_b1 = nullptr;
    ggml_tensor * ff2_w2 = nullptr, * ff2_b2 = nullptr;
    ggml_tensor * out_norm_w = nullptr, * out_norm_b = nullptr;
};

// How attention limits what each frame sees: a band of att_left frames
// before and att_right after (none when either is negative), or chunk_mask
// added to the scores.
enum class AttStyle { Band, ChunkMask };

// The convolution module's norm over channels.
enum class ConvNorm { FoldedBatchNorm, LayerNorm };

struct BlockParams {
    int32_t d_model = 0;
    int32_t n_heads = 1;
    int32_t conv_kernel = 1;
    blocks::KvCast flash_kv_type = blocks::KvCast::None;
    bool use_flash = false;
    bool pointwise_matmul = false;
    bool depthwise_direct = false;
    bool channel_last = false;  // CPU nodes: GLU to SiLU of the convolution module (matrix path, no
                                // cache) and square attention without band or windows
    int32_t att_left = -1, att_right = -1;
    AttStyle att_style = AttStyle::Band;
    int32_t chunk_size = 0;  // N > 0 selects windowed attention
    int32_t chunk_left_pad = 0;
    int32_t chunk_window = 0;  // P
    ggml_tensor * chunk_mask = nullptr;
    ggml_tensor * att_mask = nullptr;
    int32_t conv_pad_left = -1, conv_pad_right = -1;
    ggml_tensor * conv_time_mask = nullptr;
    ConvNorm conv_norm = ConvNorm::FoldedBatchNorm;
    ggml_tensor * attn_frame_cache = nullptr;      // [d, L]
    ggml_tensor * attn_frame_cache_out = nullptr;  // [d, L]
    ggml_tensor * conv_cache = nullptr;            // [L_c, d]
    ggml_tensor * conv_cache_out = nullptr;
    ggml_tensor * k_cache = nullptr, * v_cache = nullptr;          // [d, L]
    ggml_tensor * k_cache_out = nullptr, * v_cache_out = nullptr;  // [d, L]
    ggml_tensor * pos_proj = nullptr;  // [d_head, n_pos, heads], replaces pos_w·pos
    ggml_cgraph * graph = nullptr;     // where cache copies are expanded
};

// Reports intermediate results: "after_ff1", "after_attn", "after_conv", "after_ff2", "out".
struct BlockObserver {
    void (*callback)(void * user_data, const char * stage, ggml_tensor * t) = nullptr;
    void * user_data = nullptr;
};

// x [d, T, B], pos [d, n_pos] -> [d, T, B], or null on an attention geometry error.
ggml_tensor * build_conformer_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos, const BlockView & w,
                                    const BlockParams & p, const BlockObserver * obs);

// x + 0.5 * (w2 · silu(w1 · LN(x) + b1) + b2).
ggml_tensor * macaron_ff_residual(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * norm_b,
                                  ggml_tensor * w1, ggml_tensor * b1, ggml_tensor * w2, ggml_tensor * b2);

// Norm over the first axis (epsilon 1e-5) times weight plus bias.
ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias);

// Names the tensor and returns it; null passes through.
ggml_tensor * named(ggml_tensor * t, const char * name);

// Relative-position attention. x_q null means x_q = x_kv; K and V (both or
// neither) replace the key and value projections. Returns [d, Tq, B] (plus
// `residual` when one is given) or null.
ggml_tensor * rel_pos_mhsa(ggml_context * ctx, ggml_tensor * x_kv, ggml_tensor * pos, const BlockView & w,
                           const BlockParams & p, ggml_tensor * x_q, ggml_tensor * K, ggml_tensor * V,
                           ggml_tensor * residual = nullptr);

// Convolution module over normalised x [d, T, B] -> [d, T', B], plus
// `residual` when one is given (it must then have the output's shape).
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const BlockView & w, const BlockParams & p,
                          ggml_tensor * residual = nullptr);

}  // namespace transcribe::conformer
