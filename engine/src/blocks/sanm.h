// SAN-M encoder layers (self-attention whose value path also feeds a
// depthwise FSMN memory convolution) and their sinusoidal position table.
#pragma once

#include <vector>

#include "ggml.h"

namespace transcribe::sanm {

struct SanmBlockView {
    ggml_tensor * norm1_w = nullptr, * norm1_b = nullptr;        // [d_in]; bias optional
    ggml_tensor * qkv_w = nullptr, * qkv_b = nullptr;            // [d_in, 3d], [3d]
    ggml_tensor * attn_out_w = nullptr, * attn_out_b = nullptr;  // [d, d], [d]
    ggml_tensor * fsmn_w = nullptr;                              // depthwise kernel, K*d elements
    ggml_tensor * norm2_w = nullptr, * norm2_b = nullptr;        // [d]; bias optional
    ggml_tensor * ffn_w1 = nullptr, * ffn_b1 = nullptr;          // [d, d_ff], [d_ff]
    ggml_tensor * ffn_w2 = nullptr, * ffn_b2 = nullptr;          // [d_ff, d], [d]
};

struct SanmBlockParams {
    int32_t n_heads = 1;
    int32_t d_attn = 0;       // d: width of each of q, k, v
    int32_t fsmn_kernel = 1;  // K
    ggml_tensor * attn_mask = nullptr;  // additive, broadcastable to the scores
    ggml_tensor * fsmn_mask = nullptr;  // 1/0, broadcastable to [d, T, B]
    bool use_flash = false;
};

// Norm over the first axis, epsilon 1e-12, times weight plus bias.
ggml_tensor * sv_layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias);

// Memory branch: v [d, T, B] -> depthwise convolution over time + v. An
// even kernel yields T - 1 frames.
ggml_tensor * fsmn_branch(ggml_context * ctx, ggml_tensor * v, ggml_tensor * kernel, int K, ggml_tensor * mask);

// Normalised x [d_in, T, B] -> [d, T, B]; null (logged) for an even or
// non-positive FSMN kernel, whose memory branch would lose a frame.
ggml_tensor * sanm_attention(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & w, const SanmBlockParams & p);
ggml_tensor * sanm_ffn(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & w);

// y = x + attention(LN1(x)); out = y + ffn(LN2(y)).
ggml_tensor * sanm_block_residual(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & w,
                                  const SanmBlockParams & p);
// First layer (input width differs): a = attention(LN1(x)); out = a + ffn(LN2(a)).
ggml_tensor * sanm_block_projection(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & w,
                                    const SanmBlockParams & p);

// count x dim table; row r holds position r + 1: sines then cosines.
void build_sinusoidal_pe(std::vector<float> & out, int dim, int count);

}  // namespace transcribe::sanm
