// The gigaam encoder as a ggml graph: two stride-2 convolutions over the mel
// frames, then conformer blocks whose self-attention rotates queries and
// keys (not values) by their frame position. Builds nodes only.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "arch/gigaam/gigaam.h"
#include "blocks/conformer.h"
#include "blocks/conv.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"

namespace transcribe::gigaam {

namespace {

using blocks::input;
using blocks::linear;
using blocks::matmul;
using conformer::layer_norm;
using conformer::macaron_ff_residual;
using conformer::named;

// One stride-2 subsampling convolution over x [L, C, B] -> [L', D, B]: bias,
// ReLU, then the padded frames zeroed when a mask [L', 1, B] is given.
ggml_tensor * subsample_stage(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, int32_t kernel,
                              ggml_tensor * mask) {
    ggml_tensor * y = conformer::conv_1d_f32(ctx, w, x, 2, (kernel - 1) / 2, 1);
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
    y = ggml_relu(ctx, y);
    return mask ? ggml_mul(ctx, y, mask) : y;
}

// Rotary self-attention of a [D, T, B] (already normalised): queries and
// keys from the rotated input, values from the plain one.
ggml_tensor * rotary_attention(ggml_context * ctx, ggml_tensor * a, ggml_tensor * positions, const GigaamBlock & w,
                               const GigaamHParams & hp, ggml_tensor * pad_mask, bool fused) {
    const int64_t D = a->ne[0], T = a->ne[1], B = a->ne[2];
    const int64_t heads = hp.n_heads, hd = hp.head_dim();
    // 3. Every head_dim dimension rotated, NEOX layout.
    ggml_tensor * r = ggml_rope_ext(ctx, ggml_reshape_4d(ctx, a, hd, heads, T, B), positions, nullptr,
                                    static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, 0, k_rope_base, 1.0f, 0.0f, 1.0f,
                                    32.0f, 1.0f);
    r = ggml_reshape_3d(ctx, r, D, T, B);
    // 4.
    ggml_tensor * q = linear(ctx, w.q_w, r, w.q_b);
    ggml_tensor * k = linear(ctx, w.k_w, r, w.k_b);
    ggml_tensor * v = linear(ctx, w.v_w, a, w.v_b);
    // 5. Heads: [hd, T, heads, B].
    auto split = [&](ggml_tensor * t) { return ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, heads, T, B), 0, 2, 1, 3); };
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor * merged;
    if (fused) {
        ggml_tensor * o = ggml_flash_attn_ext(ctx, split(q), split(k), split(v), nullptr, scale, 0.0f, 0.0f);
        ggml_prec_set_acc(o, GGML_PREC_F32);
        merged = ggml_reshape_3d(ctx, o, D, T, B);  // [hd, heads, T, B]
    } else {
        // The blocked matrix kernels want contiguous operands and a row count
        // of the first one that is a multiple of 4: the keys are padded with
        // zero rows and the scores of the padding are cut off again.
        const int64_t T4 = (T + 3) / 4 * 4;
        ggml_tensor * kh = ggml_cont(ctx, split(k));
        if (T4 != T) kh = ggml_pad(ctx, kh, 0, static_cast<int>(T4 - T), 0, 0);
        ggml_tensor * scores = matmul(ctx, kh, ggml_cont(ctx, split(q)));  // [T4, Tq, heads, B]
        if (T4 != T) {
            scores = ggml_cont(ctx, ggml_view_4d(ctx, scores, T, T, heads, B, scores->nb[1], scores->nb[2],
                                                 scores->nb[3], 0));  // [Tk, Tq, heads, B]
        }
        if (pad_mask) scores = ggml_add(ctx, scores, pad_mask);
        scores = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        // v as [Tk, hd, heads, B].
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, v, hd, heads, T, B), 1, 2, 0, 3));
        ggml_tensor * o = matmul(ctx, vt, scores);  // [hd, Tq, heads, B]
        merged = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), D, T, B);
    }
    return linear(ctx, w.out_w, merged, w.out_b);
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context * ctx, const GigaamWeights & w, const GigaamHParams & hp,
                                 int32_t mel_frames, const char * backend_name,
                                 const conformer::ConvSwitches & conv_switches, int32_t batch, bool masked) {
    EncoderGraph g;
    // 1.
    if (!ctx || mel_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                mel_frames);
        return g;
    }
    const int64_t B = batch < 2 ? 1 : batch;
    const bool use_masks = B >= 2 && masked;
    const int64_t F = mel_frames, M = hp.num_mels, D = hp.d_model;
    g.mel_in = input(ctx, GGML_TYPE_F32, "mel.in", F, M, B);
    // 2.
    const int64_t T1 = ((F - 1) >> 1) + 1, T = ((F - 1) >> 2) + 1;
    if (use_masks) {
        g.mask_s1 = input(ctx, GGML_TYPE_F32, "enc.pre_encode.mask_s1", T1, 1, B);
        g.mask_s2 = input(ctx, GGML_TYPE_F32, "enc.pre_encode.mask_s2", T, 1, B);
    }
    // 3. [F, M, B] -> [T1, D, B] -> [T, D, B] -> [D, T, B].
    ggml_tensor * x = subsample_stage(ctx, g.mel_in, w.pre_conv0_w, w.pre_conv0_b, hp.subs_kernel_size, g.mask_s1);
    x = subsample_stage(ctx, x, w.pre_conv2_w, w.pre_conv2_b, hp.subs_kernel_size, g.mask_s2);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));
    g.subsample_out = debug::mark_tensor_for_dump(named(x, "enc.subsample.out"));
    // 4.
    if (w.blocks.empty()) {
        g.output = x;
        g.graph = ggml_new_graph(ctx);
        ggml_build_forward_expand(g.graph, g.output);
        return g;
    }
    // 5.
    if (use_masks) {
        g.attn_pad_mask = input(ctx, GGML_TYPE_F32, "enc.attn_pad_mask", T, 1, 1, B);
        g.conv_pad_mask = input(ctx, GGML_TYPE_F32, "enc.conv_pad_mask", T, 1, B, 1);
    }
    g.positions = input(ctx, GGML_TYPE_I32, "enc.positions", T);
    // 6.
    const bool fused_allowed = backend_name && !std::strstr(backend_name, "CPU");
    const bool fused = fused_allowed && !g.attn_pad_mask;
    conformer::BlockParams cp;
    cp.d_model = static_cast<int32_t>(D);
    cp.n_heads = hp.n_heads;
    cp.conv_kernel = hp.conv_kernel;
    cp.depthwise_direct = true;
    cp.conv_norm = conformer::ConvNorm::LayerNorm;
    cp.conv_time_mask = g.conv_pad_mask;
    cp.pointwise_matmul = conformer::detect_direct_pw(backend_name, conv_switches.pointwise_matmul);

    const int32_t n = static_cast<int32_t>(w.blocks.size());
    g.mid_index = n / 2 - 1;
    g.last_index = n - 1;
    // 7.
    for (int32_t i = 0; i < n; ++i) {
        const GigaamBlock & b = w.blocks[static_cast<size_t>(i)];
        ggml_tensor * x1 = macaron_ff_residual(ctx, x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_w1, b.ff1_b1, b.ff1_w2,
                                               b.ff1_b2);
        ggml_tensor * a = layer_norm(ctx, x1, b.norm_attn_w, b.norm_attn_b);
        ggml_tensor * x2 = ggml_add(ctx, x1, rotary_attention(ctx, a, g.positions, b, hp, g.attn_pad_mask, fused));
        conformer::BlockView cv;
        cv.pw1_w = b.pw1_w;
        cv.pw1_b = b.pw1_b;
        cv.dw_w = b.dw_w;
        cv.dw_b = b.dw_b;
        cv.conv_ln_w = b.conv_ln_w;
        cv.conv_ln_b = b.conv_ln_b;
        cv.pw2_w = b.pw2_w;
        cv.pw2_b = b.pw2_b;
        ggml_tensor * x3 =
            ggml_add(ctx, x2, conformer::conv_module(ctx, layer_norm(ctx, x2, b.norm_conv_w, b.norm_conv_b), cv, cp));
        ggml_tensor * x4 = macaron_ff_residual(ctx, x3, b.norm_ff2_w, b.norm_ff2_b, b.ff2_w1, b.ff2_b1, b.ff2_w2,
                                               b.ff2_b2);
        x = layer_norm(ctx, x4, b.norm_out_w, b.norm_out_b);
        if (i == 0) {
            g.block0_after_attn = x2;
            g.block0_after_conv = x3;
        }
        // 9.
        g.block_outs.push_back(x);
        if (i == 0 || i == g.mid_index || i == g.last_index) {
            char name[32];
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            debug::mark_tensor_for_dump(named(x, name));
            if (i == 0) g.block0_out = x;
            if (i == g.mid_index) g.mid_out = x;
            if (i == g.last_index) g.last_out = x;
        }
    }
    // 8.
    g.encoded = named(x, "rnnt.encoded");
    ggml_set_output(g.encoded);
    g.output = g.encoded;
    if (debug::enabled()) {
        g.dump_out = debug::mark_tensor_for_dump(named(ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), "enc.out"));
        g.output = g.dump_out;
    }
    g.graph = ggml_new_graph_custom(ctx, k_graph_nodes, false);
    ggml_build_forward_expand(g.graph, g.output);
    return g;
}

}  // namespace transcribe::gigaam
