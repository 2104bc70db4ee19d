// The medasr encoder and CTC head as one ggml graph, for one utterance or a
// zero-padded batch. Builds nodes only: the run allocates the graph and
// fills its inputs.
#include <cmath>
#include <cstdio>

#include "arch/medasr/medasr.h"
#include "arch/kit/new_graph.h"
#include "blocks/conformer.h"
#include "blocks/conv.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"

namespace transcribe::medasr {

namespace {

using blocks::input;

// Names `t` when a name is given and hands it to the dump marking. With nullptr the tensor keeps
// the name it has, as mel.in does.
ggml_tensor * tap(ggml_tensor * t, const char * name) {
    if (name) ggml_set_name(t, name);
    return debug::mark_tensor_for_dump(t);
}

// LN without bias: normalisation over the first axis times the weight.
ggml_tensor * ln(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, float eps) {
    // The [hidden] weight is repeated over the time and batch axes by ggml_mul, so one vector
    // serves all frames.
    return ggml_mul(ctx, ggml_norm(ctx, x, eps), w);
}

// w0 * a + w1 * b, without a scaling node for a weight of exactly 1.
ggml_tensor * weighted_sum(ggml_context * ctx, ggml_tensor * a, float w0, ggml_tensor * b, float w1) {
    if (w0 != 1.0f) a = ggml_scale(ctx, a, w0);
    if (w1 != 1.0f) b = ggml_scale(ctx, b, w1);
    return ggml_add(ctx, a, b);
}

// Pre-norm: only the branch sees the normalised x, while the residual adds x itself. With
// ff_residual_w0 = 1 and ff_residual_w1 = 0.5 the result is x + 0.5 * h, with a single scaling
// node.
ggml_tensor * feed_forward(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm, ggml_tensor * up,
                           ggml_tensor * down, const MedAsrHParams & hp) {
    ggml_tensor * h = blocks::matmul(ctx, down, ggml_silu(ctx, blocks::matmul(ctx, up, ln(ctx, x, norm, hp.layer_norm_eps))));
    return weighted_sum(ctx, x, hp.ff_residual_w0, h, hp.ff_residual_w1);
}

// Rotary self-attention over x [hidden, T, B]: the context [hidden, T, B].
ggml_tensor * attention(ggml_context * ctx, ggml_tensor * n, const MedAsrBlock & b, const MedAsrHParams & hp,
                        ggml_tensor * positions, ggml_tensor * mask, bool flash) {
    // The head size comes from hidden / n_heads, which read_medasr_hparams has checked to divide
    // evenly: hidden 512 with 8 heads gives d = 64.
    const int64_t H = hp.n_heads, d = hp.hidden / hp.n_heads, T = n->ne[1], B = n->ne[2];
    auto project = [&](ggml_tensor * w, bool rotate) {
        // The rotation comes before the permute because ggml_rope_ext expects one position per
        // entry of axis 2, which is time only in the [d, H, T, B] layout.
        ggml_tensor * t = ggml_reshape_4d(ctx, blocks::matmul(ctx, w, n), d, H, T, B);
        if (rotate) {
            // NEOX mode turns element i together with element i + d / 2, hence the even head size
            // asked for by check_network. The extrapolation factor is 0, so the angles depend on
            // rope_theta and the positions alone; max_pos_emb and the last two arguments do not
            // change them.
            t = ggml_rope_ext(ctx, t, positions, nullptr, static_cast<int>(d), GGML_ROPE_TYPE_NEOX, hp.max_pos_emb,
                              hp.rope_theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        }
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [d, T, H, B]
    };
    ggml_tensor * Q = project(b.attn_q, true);
    ggml_tensor * K = project(b.attn_k, true);
    // Values stay unrotated: positions act on the scores only.
    ggml_tensor * V = project(b.attn_v, false);
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    ggml_tensor * out;
    if (flash) {
        // No mask is passed here, so this branch is valid for unmasked graphs only;
        // build_encoder_graph clears `flash` for a masked batch.
        out = ggml_flash_attn_ext(ctx, Q, K, V, nullptr, scale, 0.0f, 0.0f);  // [d, H, T, B]
        ggml_prec_set_acc(out, GGML_PREC_F32);
    } else {
        ggml_tensor * scores = blocks::matmul(ctx, K, Q);  // [T key, T query, H, B]
        // The mask is added before the softmax applies `scale`, so its entries are scaled too: at
        // d = 64 the scale is 0.125 and an entry of -800 acts as -100. Its [T, 1, 1, B] shape
        // repeats over queries and heads, hiding keys.
        if (mask) scores = ggml_add(ctx, scores, mask);
        ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        // ggml multiplies along the first axis of both operands, so the values need time first to
        // be summed over the keys.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, V, 1, 0, 2, 3));  // [T, d, H, B]
        out = ggml_permute(ctx, blocks::matmul(ctx, vt, probs), 0, 2, 1, 3);  // [d, H, T, B]
    }
    // The permuted result is not contiguous, and a reshape needs it to be; d * H then folds back
    // into hidden.
    return ggml_reshape_3d(ctx, ggml_cont(ctx, out), hp.hidden, T, B);
}

}  // namespace

// Each pass gives (L - kernel) / stride + 1 frames, rounded down. With kernel 5 and stride 2, 100
// mel frames give 48 and then 22, and 13 is the shortest input that leaves a frame (13, 5, 1). A
// first result of 0 stays 0 in the second pass.
int32_t encoder_frames(const MedAsrHParams & hp, int32_t T) {
    auto f = [&](int32_t L) { return L < hp.sub_kernel || hp.sub_stride < 1 ? 0 : (L - hp.sub_kernel) / hp.sub_stride + 1; };
    return f(f(T));
}

// Every early return leaves g.graph null, even when some inputs are already set, so the graph
// pointer is what tells success from failure.
EncoderBuild build_encoder_graph(ggml_context * ctx, const MedAsrWeights & w, const MedAsrHParams & hp, int32_t T,
                                 const char * backend_name, const conformer::ConvSwitches & conv_switches, bool flash,
                                 int32_t batch, bool masks) {
    EncoderBuild g;
    if (!ctx || T < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void *>(ctx),
                T);
        return g;
    }
    if (encoder_frames(hp, T) < 1) {
        // Too short for the two valid convolutions: no graph rather than a
        // convolution of negative length.
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr encoder: %d mel frames give no encoder frame (sub_kernel=%d)", T,
                hp.sub_kernel);
        return g;
    }
    const int32_t B = batch < 2 ? 1 : batch;
    // A single utterance gets no mask inputs even when `masks` is set.
    const bool masked = B > 1 && masks;
    const int64_t Hd = hp.hidden;

    // Input and subsampling.
    g.mel_in = input(ctx, GGML_TYPE_F32, "mel.in", hp.num_mels, T, 1, B);
    if (!g.mel_in) return g;
    tap(g.mel_in, nullptr);
    ggml_tensor * x = ggml_reshape_3d(ctx, g.mel_in, hp.num_mels, T, B);
    x = ggml_relu(ctx, blocks::linear(ctx, w.dense_0_w, x, w.dense_0_b));  // [hidden, T, B]
    g.relu_taps.push_back(tap(x, nullptr));
    // The convolutions run over the first axis, so time moves there and hidden becomes the channel
    // axis.
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [T, hidden, B]
    x = conformer::conv_1d_f32(ctx, w.conv_0_w, x, hp.sub_stride, 0, 1);
    // The bias is shaped [1, hidden, 1] to repeat over time and batch.
    x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv_0_b, 1, Hd, 1)));
    g.relu_taps.push_back(tap(x, nullptr));
    x = conformer::conv_1d_f32(ctx, w.conv_1_w, x, hp.sub_stride, 0, 1);
    x = ggml_relu(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv_1_b, 1, hp.sub_channels, 1)));
    g.relu_taps.push_back(tap(x, nullptr));
    const int64_t T_enc = x->ne[0];
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [sub_channels, T_enc, B]
    ggml_tensor * d1 = w.dense_1_w;
    // Must agree with pack_encoder_products, which packs this matrix only in its F16 form because
    // any other non-F32 type is replaced by a cast here.
    if (d1->type != GGML_TYPE_F32 && d1->type != GGML_TYPE_F16) d1 = ggml_cast(ctx, d1, GGML_TYPE_F32);
    x = blocks::linear(ctx, d1, x, w.dense_1_b);
    g.sub_out = tap(x, "enc.subsampling.out");

    // Further inputs.
    g.positions = input(ctx, GGML_TYPE_I32, "enc.positions", T_enc);
    if (masked) {
        g.attn_mask = input(ctx, GGML_TYPE_F32, "enc.attn_pad_mask", T_enc, 1, 1, B);
        // The batch sits on axis 2 here, not 3, to line up with the convolution layout [T_enc,
        // hidden, B].
        g.conv_mask = input(ctx, GGML_TYPE_F32, "enc.conv_pad_mask", T_enc, 1, B, 1);
        if (!g.attn_mask || !g.conv_mask) return g;
    }
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        char name[64];
        // The folded batch norms are graph inputs, since fuse_batch_norm leaves them in host
        // vectors: their values have to be filled in for each layer before computing.
        std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.scale", i);
        g.bn_scale.push_back(input(ctx, GGML_TYPE_F32, name, Hd));
        std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.bias", i);
        g.bn_shift.push_back(input(ctx, GGML_TYPE_F32, name, Hd));
        if (!g.bn_scale.back() || !g.bn_shift.back()) return g;
    }
    if (!g.positions) return g;

    // Kernel choices.
    g.flash = flash && !masked;
    // pack_encoder_products asks the same question to decide whether to pack the pointwise
    // kernels; the two answers have to match.
    const bool direct_pw = conformer::detect_direct_pw(backend_name ? backend_name : "", conv_switches.pointwise_matmul);

    for (int32_t i = 0; i < hp.n_layers; ++i) {
        const MedAsrBlock & b = w.blocks[static_cast<size_t>(i)];
        ggml_tensor * x1 = feed_forward(ctx, x, b.norm_ff1, b.ff1_up, b.ff1_down, hp);
        ggml_tensor * ctx_out =
            attention(ctx, ln(ctx, x1, b.norm_attn, hp.layer_norm_eps), b, hp, g.positions, g.attn_mask, g.flash);
        // The output projection is applied here, outside attention(), and this residual is a plain
        // sum, unlike the weighted ones around it.
        ggml_tensor * x2 = ggml_add(ctx, x1, blocks::matmul(ctx, b.attn_o, ctx_out));

        conformer::BlockView cv;
        cv.pw1_w = b.conv_pw1;
        cv.dw_w = b.conv_dw;
        cv.pw2_w = b.conv_pw2;
        cv.bn_scale = g.bn_scale[static_cast<size_t>(i)];
        cv.bn_shift = g.bn_shift[static_cast<size_t>(i)];
        conformer::BlockParams cp;
        cp.d_model = hp.hidden;
        cp.conv_kernel = hp.conv_kernel;
        cp.pointwise_matmul = direct_pw;
        cp.depthwise_direct = true;
        // The two pads add up to conv_kernel - 1, which keeps T_enc unchanged; an even kernel gets
        // the extra frame on the right (32 gives 15 and 16).
        cp.conv_pad_left = (hp.conv_kernel - 1) / 2;
        cp.conv_pad_right = hp.conv_kernel - 1 - cp.conv_pad_left;
        cp.conv_time_mask = g.conv_mask;
        ggml_tensor * c = conformer::conv_module(ctx, ln(ctx, x2, b.norm_conv, hp.layer_norm_eps), cv, cp);
        ggml_tensor * x3 = weighted_sum(ctx, x2, hp.conv_residual_w0, c, hp.conv_residual_w1);
        ggml_tensor * x4 = feed_forward(ctx, x3, b.norm_ff2, b.ff2_up, b.ff2_down, hp);
        if (i == 0) {
            g.post_ff1 = tap(x1, "enc.block.0.post_ff1");
            g.post_attn = tap(x2, "enc.block.0.post_attn");
            g.post_conv = tap(x3, "enc.block.0.post_conv");
            g.post_ff2 = tap(x4, "enc.block.0.post_ff2");
        }
        x = ln(ctx, x4, b.norm_post, hp.layer_norm_eps);
        char name[32];
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        g.block_out.push_back(tap(x, name));
    }

    // Head.
    g.out_norm = tap(ln(ctx, x, w.out_norm, hp.layer_norm_eps), "enc.out_norm.out");
    // The head is stored as a width-1 convolution kernel [1, hidden, V]; without the unit axis it
    // is the equivalent matrix.
    ggml_tensor * logits =
        blocks::linear(ctx, ggml_reshape_2d(ctx, w.ctc_w, Hd, hp.ctc_vocab_size), g.out_norm, w.ctc_b);
    ggml_set_name(logits, "enc.ctc_logits.raw");
    // Marked as an output so that the allocator does not reuse its memory before it is read.
    // Classes are innermost, the row order decode_ctc_greedy walks.
    ggml_set_output(logits);
    g.out = logits;
    g.logits_tm = ggml_cont(ctx, ggml_permute(ctx, logits, 1, 0, 2, 3));  // [T_enc, V, B]
    ggml_set_name(g.logits_tm, "enc.ctc_logits");
    ggml_set_output(g.logits_tm);
    g.graph = kit::new_graph(ctx, k_graph_nodes, "medasr encoder: ggml_new_graph_custom failed");
    if (!g.graph) return g;
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.logits_tm);
    return g;
}

}  // namespace transcribe::medasr
