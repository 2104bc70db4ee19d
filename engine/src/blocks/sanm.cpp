/*
 * Builds the graph of an encoder layer that sums self-attention with a depthwise convolution over
 * the same value projection, and fills the position table on the CPU. A block normalises its
 * input, runs attention, then normalises again for the feed-forward. The two block forms differ
 * only in whether the input is added to the attention output. A null from the attention passes up
 * through both, so callers must check for it.
 */
#include "blocks/sanm.h"

#include <cmath>

#include "blocks/conv.h"
#include "blocks/graph_util.h"
#include "core/env.h"
#include "core/log.h"

namespace transcribe::sanm {

using blocks::linear;
using blocks::matmul;

ggml_tensor * sv_layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias) {
    ggml_tensor * y = ggml_norm(ctx, x, 1e-12f);
    y = blocks::mul_opt(ctx, y, weight);
    return blocks::add_opt(ctx, y, bias);
}

ggml_tensor * fsmn_branch(ggml_context * ctx, ggml_tensor * v, ggml_tensor * kernel, int K, ggml_tensor * mask) {
    const int64_t d = v->ne[0], T = v->ne[1], B = v->ne[2];
    // K = 11 pads 5 on each side and gives T + 10 - 11 + 1 = T frames.
    const int pad = (K - 1) / 2;
    // Masked frames are zeroed before the convolution so that they do not spread into their
    // neighbours; the residual below adds v as it came in.
    ggml_tensor * u = mask ? ggml_mul(ctx, v, mask) : v;
    u = ggml_cont(ctx, ggml_permute(ctx, u, 1, 0, 2, 3));  // [T, d, B]
    ggml_tensor * y;
    if (B < 2) {
        y = conformer::conv_1d_dw_f32(ctx, ggml_reshape_3d(ctx, kernel, K, 1, d), u, 1, pad, 1);
        y = ggml_reshape_3d(ctx, y, y->ne[0], d, 1);
    } else {
        // The batched form runs as a 2D depthwise convolution of height 1: time is the width, the
        // d values are the channels, and only the width is padded.
        ggml_tensor * k = kernel->type == GGML_TYPE_F32 ? kernel : ggml_cast(ctx, kernel, GGML_TYPE_F32);
        k = ggml_reshape_4d(ctx, k, K, 1, 1, d);
        y = ggml_conv_2d_dw_direct(ctx, k, ggml_reshape_4d(ctx, u, T, 1, d, B), 1, 1, pad, 0, 1, 1);
        y = ggml_reshape_3d(ctx, y, y->ne[0], d, B);
    }
    y = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));  // [d, T', B]
    // An even kernel pads (K - 1) / 2 on each side and yields one frame less:
    // the residual then covers the frames the convolution produced.
    if (y->ne[1] != T) v = ggml_view_3d(ctx, v, d, y->ne[1], B, v->nb[1], v->nb[2], 0);
    return ggml_add(ctx, y, v);
}

ggml_tensor * sanm_attention(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & w, const SanmBlockParams & p) {
    const int64_t d = p.d_attn, T = x->ne[1], B = x->ne[2];
    const int64_t heads = p.n_heads, dh = d / heads;
    const float scale = 1.0f / std::sqrt((float) dh);

    ggml_tensor * qkv = linear(ctx, w.qkv_w, x, w.qkv_b);  // [3d, T, B]
    auto slice = [&](int i) {
        // Rows of qkv stay 3d wide, so a slice is not contiguous and has to go through ggml_cont
        // before it is reshaped.
        return ggml_view_3d(ctx, qkv, d, T, B, qkv->nb[1], qkv->nb[2], i * d * ggml_element_size(qkv));
    };
    // An even kernel would give the memory branch T - 1 frames, which could not be added to the T
    // frames of attention at the end.
    if (p.fsmn_kernel < 1 || p.fsmn_kernel % 2 == 0) {
        transcribe::log_msg(TRANSCRIBE_LOG_ERROR, "sanm attention: fsmn kernel %d must be odd to keep %lld frames",
                    (int) p.fsmn_kernel, (long long) T);
        return nullptr;
    }
    ggml_tensor * m = fsmn_branch(ctx, ggml_cont(ctx, slice(2)), w.fsmn_w, p.fsmn_kernel, p.fsmn_mask);

    auto heads_first = [&](ggml_tensor * t) {
        t = ggml_reshape_4d(ctx, ggml_cont(ctx, t), dh, heads, T, B);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [dh, T, heads, B]
    };
    ggml_tensor * q = heads_first(slice(0));
    ggml_tensor * k = heads_first(slice(1));
    ggml_tensor * v = heads_first(slice(2));

    ggml_tensor * out;
    // A mask forces the explicit product even when use_flash is set; the flash call gets none.
    if (!p.use_flash || p.attn_mask) {
        ggml_tensor * s = matmul(ctx, k, q);  // [T, T, heads, B]
        // The mask joins before the soft-max applies scale, so finite entries shrink too: with dh
        // = 64, scale is 0.125 and -80 acts as -10. Minus infinity is unaffected.
        if (p.attn_mask) s = ggml_add(ctx, s, p.attn_mask);
        ggml_tensor * probs = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
        // The permute brings the result to the axis order the flash call already returns, so both
        // paths share the reshape below.
        out = ggml_permute(ctx, matmul(ctx, vt, probs), 0, 2, 1, 3);  // [dh, heads, T, B]
    } else {
        out = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
        ggml_prec_set_acc(out, GGML_PREC_F32);
    }
    out = ggml_reshape_3d(ctx, ggml_cont(ctx, out), d, T, B);
    out = linear(ctx, w.attn_out_w, out, w.attn_out_b);
    return ggml_add(ctx, out, m);
}

ggml_tensor * sanm_ffn(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & w) {
    ggml_tensor * h = ggml_relu(ctx, linear(ctx, w.ffn_w1, x, w.ffn_b1));
    return linear(ctx, w.ffn_w2, h, w.ffn_b2);
}

ggml_tensor * sanm_block_residual(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & w,
                                  const SanmBlockParams & p) {
    ggml_tensor * a = sanm_attention(ctx, sv_layer_norm(ctx, x, w.norm1_w, w.norm1_b), w, p);
    if (!a) return nullptr;
    ggml_tensor * y = ggml_add(ctx, x, a);
    return ggml_add(ctx, y, sanm_ffn(ctx, sv_layer_norm(ctx, y, w.norm2_w, w.norm2_b), w));
}

ggml_tensor * sanm_block_projection(ggml_context * ctx, ggml_tensor * x, const SanmBlockView & w,
                                    const SanmBlockParams & p) {
    ggml_tensor * a = sanm_attention(ctx, sv_layer_norm(ctx, x, w.norm1_w, w.norm1_b), w, p);
    if (!a) return nullptr;
    return ggml_add(ctx, a, sanm_ffn(ctx, sv_layer_norm(ctx, a, w.norm2_w, w.norm2_b), w));
}

void build_sinusoidal_pe(std::vector<float> & out, int dim, int count) {
    out.assign(count > 0 && dim > 0 ? (size_t) count * dim : 0, 0.0f);
    // Below 4 columns h is at most 1 and h - 1 would divide by zero, so the table stays all zeros.
    if (dim < 4 || count <= 0) return;
    const int h = dim / 2;
    std::vector<double> inv(h);
    // Rates fall geometrically from 1 to 1/10000. For dim = 4 they are 1 and 0.0001, so row 0
    // holds sin 1, sin 0.0001, cos 1, cos 0.0001. An odd dim leaves its last column zero.
    for (int i = 0; i < h; ++i) inv[i] = std::exp(-std::log(10000.0) * i / (h - 1));
    for (int r = 0; r < count; ++r) {
        float * row = out.data() + (size_t) r * dim;
        for (int i = 0; i < h; ++i) {
            row[i] = (float) std::sin((r + 1) * inv[i]);
            row[h + i] = (float) std::cos((r + 1) * inv[i]);
        }
    }
}

}  // namespace transcribe::sanm
