// The granite5_ctc encoder and CTC head as one ggml graph. Builds nodes only:
// run_encoder allocates the graph and fills its inputs.
#include <algorithm>
#include <cstdio>

#include "arch/granite5_ctc/granite5_ctc.h"
#include "arch/kit/graph_shaw.h"
#include "arch/kit/new_graph.h"
#include "blocks/conformer.h"
#include "blocks/conv.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "blocks/shaw_attention.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"

namespace transcribe::granite5_ctc {

namespace {

using blocks::input;

// Passes null through, otherwise returns the same tensor, so a call can wrap an expression in
// place. A tensor tapped twice keeps the later ggml name, while b.named holds an entry for each:
// the last block's output becomes "enc.out" this way.
ggml_tensor * tap(EncoderBuild & b, ggml_tensor * t, const char * name) {
    if (!t) return t;
    ggml_set_name(t, name);
    debug::mark_tensor_for_dump(t);
    b.named.emplace_back(name, t);
    return t;
}

// fmt takes exactly one int. The stack buffer may go out of scope afterwards because ggml_set_name
// and b.named both copy the text.
ggml_tensor * tapf(EncoderBuild & b, ggml_tensor * t, const char * fmt, int32_t i) {
    char name[GGML_MAX_NAME];
    std::snprintf(name, sizeof name, fmt, i);
    return tap(b, t, name);
}

// Convolution module on x [H, T, B] -> [H, T', B]; T' = ceil(T / 2) with
// stride 2, else T.
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const Granite5CtcEncBlock & w,
                          const Granite5CtcHParams & hp, ggml_tensor * frame_mask, int stride) {
    // The half-kernel padding below gives ceil(T / stride) frames only for an odd K: with K = 15,
    // T = 7 and stride 2, (7 + 14 - 15) / 2 + 1 = 4.
    const int64_t C = hp.conv_channels(), T = x->ne[1], B = x->ne[2];
    const int K = hp.conv_kernel_size;
    // 1. Norm, first pointwise convolution to 2C channels, gated linear unit.
    ggml_tensor * y = conformer::layer_norm(ctx, x, w.norm_conv_w, w.norm_conv_b);
    y = blocks::linear(ctx, w.pw1_w, y, w.pw1_b);  // [2C, T, B]
    ggml_tensor * a = ggml_view_3d(ctx, y, C, T, B, y->nb[1], y->nb[2], 0);
    // The gate is the upper half of the 2C channels, hence the byte offset of C elements; both
    // views share y's row stride, so nothing is copied.
    ggml_tensor * g = ggml_view_3d(ctx, y, C, T, B, y->nb[1], y->nb[2], C * ggml_element_size(y));
    y = ggml_mul(ctx, a, ggml_sigmoid(ctx, g));  // [C, T, B]
    // 2. Padded frames zeroed before they reach a neighbour's convolution.
    if (frame_mask) y = ggml_mul(ctx, y, frame_mask);
    // 3. Depthwise convolution over time in F32, [T, 1, C, B] layout.
    ggml_tensor * t = ggml_cont(ctx, ggml_permute(ctx, y, 1, 0, 2, 3));  // [T, C, B]
    // ggml's 2-D convolution wants [width, height, channels, batch]: time becomes the width and
    // the height is 1, so stride and padding act on time alone.
    t = ggml_reshape_4d(ctx, t, T, 1, C, B);
    ggml_tensor * k = ggml_reshape_4d(ctx, w.dw_w, K, 1, 1, C);
    t = conformer::conv_2d_dw_direct_f32(ctx, k, t, stride, 1, (K - 1) / 2, 0, 1, 1);  // [T', 1, C, B]
    const int64_t To = t->ne[0];
    t = ggml_reshape_3d(ctx, t, To, C, B);
    // 4. Folded batch norm per channel, SiLU.
    t = ggml_silu(ctx, conformer::fused_batch_norm(ctx, t, w.bn_scale, w.bn_shift));
    // 5. Second pointwise convolution, back in [H, T', B].
    t = ggml_cont(ctx, ggml_permute(ctx, t, 1, 0, 2, 3));  // [C, T', B]
    return blocks::linear(ctx, w.pw2_w, t, w.pw2_b);
}

}  // namespace

// Follows the same floor halving as the walk in build_encoder_graph, so the two must change
// together. With two subsampling layers 7 frames go 7, 3, 1 and survive; with a third, the single
// frame left fails the check.
bool survives_subsampling(const Granite5CtcHParams & hp, int32_t T_enc) {
    int32_t f = T_enc;
    for (int32_t c = 0; c < hp.n_layers; ++c) {
        if (!hp.is_subsampling(c)) continue;
        if (f < 2) return false;
        f /= 2;
    }
    // Matters when no layer subsamples: the loop then checks nothing, and an empty sequence is
    // refused here.
    return f >= 1;
}

// valid holds one frame count per utterance, each padded to T_enc. Every failure leaves graph
// null, which is what a caller can test; too_short additionally marks a sequence that ran out of
// frames.
EncoderBuild build_encoder_graph(ggml_context * ctx, const Granite5CtcWeights & w, const Granite5CtcHParams & hp,
                                 int32_t T_enc, const std::vector<int32_t> & valid) {
    EncoderBuild b;
    if (!ctx || T_enc < 1 || hp.context_size < 1) return b;
    const int32_t C = hp.context_size, H = hp.hidden;
    // 1.
    const int32_t B = std::max<int32_t>(static_cast<int32_t>(valid.size()), 1);
    // An empty valid counts as uniform and gives a batch of one, so no frame masks are created for
    // it.
    const bool uniform = std::all_of(valid.begin(), valid.end(), [&](int32_t v) { return v == T_enc; });
    b.batch = B;

    // 2. Geometry walk: one geometry per length met, halved lengths after
    //    each subsampling layer.
    int32_t f = T_enc, halvings = 0;
    std::vector<int32_t> lens = valid;
    for (int32_t c = 0; c < hp.n_layers; ++c) {
        // Lengths only shrink, so layers between two subsampling layers share one geometry and its
        // input tensors.
        auto it = std::find_if(b.geometries.begin(), b.geometries.end(),
                               [&](const BlockGeometry & g) { return g.length == f; });
        if (it == b.geometries.end()) {
            BlockGeometry g;
            g.length = f;
            // Rounded up so that a partial last block counts: 450 frames with C = 200 give 3
            // blocks.
            g.n_blocks = (f + C - 1) / C;
            g.halvings = halvings;
            b.geometries.push_back(g);
            // push_back may have moved the storage, so the iterator is taken again. For the same
            // reason blocks store an index and not a pointer.
            it = b.geometries.end() - 1;
        }
        b.block_geometry.push_back(static_cast<int32_t>(it - b.geometries.begin()));
        if (hp.is_subsampling(c)) {
            // Rounded down like the frame pairs: of 5 valid frames in a longer padded item, the
            // third pair would mix frame 4 with padding, so 2 remain valid.
            for (int32_t & v : lens) v /= 2;
            // Halving a single frame would leave nothing to encode, so the walk stops before any
            // graph input exists.
            if (f < 2) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at subsampling "
                        "block %d (T_enc=%d)",
                        c, T_enc);
                b.too_short = true;
                return b;
            }
            f /= 2;
            ++halvings;
        }
    }
    b.T_out = f;
    b.valid_out = lens;

    // 3. Inputs.
    b.input = input(ctx, GGML_TYPE_F32, "mel.in", hp.input_dim, T_enc, B);
    // Two positions inside a block of C frames differ by -(C - 1) to C - 1, which is 2C - 1
    // distinct offsets.
    b.pos_rows = input(ctx, GGML_TYPE_I32, "enc.pos_rows", 2 * C - 1);
    for (size_t i = 0; i < b.geometries.size(); ++i) {
        BlockGeometry & g = b.geometries[i];
        char name[GGML_MAX_NAME];
        std::snprintf(name, sizeof name, "enc.pad_mask.%zu", i);
        g.pad_mask = input(ctx, GGML_TYPE_F32, name, C, C, int64_t(g.n_blocks) * B);
        // Fills the last block up to C frames: 450 frames with C = 200 need 150 more. On an exact
        // multiple zero_pad stays null.
        if (g.length % C != 0) {
            std::snprintf(name, sizeof name, "enc.zero_pad.%zu", i);
            g.zero_pad = input(ctx, GGML_TYPE_F32, name, H, int64_t(g.n_blocks) * C - g.length, B);
        }
        // The first dimension is 1 so that the mask broadcasts over whatever channel count it
        // multiplies.
        if (!uniform) {
            std::snprintf(name, sizeof name, "enc.frame_mask.%zu", i);
            g.frame_mask = input(ctx, GGML_TYPE_F32, name, 1, g.length, B);
        }
    }

    // 4.
    ggml_tensor * x = blocks::linear(ctx, w.input_w, b.input, w.input_b);
    // The linear layer's bias makes even all-zero padded frames non-zero, so they are cleared
    // again. Geometry 0 has length T_enc; a model without layers has no geometry at all.
    if (!b.geometries.empty() && b.geometries[0].frame_mask) x = ggml_mul(ctx, x, b.geometries[0].frame_mask);
    tap(b, x, "enc.input_linear.out");

    // Sub-step outputs are named up to one block past the last subsampling layer.
    const int32_t last_named = hp.subsample_layers.empty() ? 0 : hp.subsample_layers.back() + 1;

    // 5.
    for (int32_t c = 0; c < hp.n_layers; ++c) {
        const Granite5CtcEncBlock & blk = w.blocks[static_cast<size_t>(c)];
        const BlockGeometry & g = b.geometries[static_cast<size_t>(b.block_geometry[static_cast<size_t>(c)])];
        const bool named = c <= last_named;
        // 5.1
        x = conformer::macaron_ff_residual(ctx, x, blk.norm_ff1_w, blk.norm_ff1_b, blk.ff1_w1, blk.ff1_b1, blk.ff1_w2,
                                           blk.ff1_b2);
        if (named) tapf(b, x, "enc.block.%d.post_ff1", c);
        // 5.2
        const granite_conformer::ShawAttnWeights aw = kit::shaw_weights(blk);
        ggml_tensor * att = granite_conformer::shaw_block_attn(ctx, x, g.zero_pad, nullptr, g.pad_mask, aw, hp.n_heads,
                                                               hp.head_dim, C, g.n_blocks, g.length, k_norm_eps,
                                                               b.pos_rows);
        // Drops the half-built state, so the caller sees a null graph with too_short unset.
        if (!att) return EncoderBuild{};
        x = ggml_add(ctx, x, att);
        if (named) tapf(b, x, "enc.block.%d.post_attn", c);
        // 5.3
        const bool sub = hp.is_subsampling(c);
        // The mask is the one for the length before subsampling, because the module applies it
        // ahead of the strided convolution.
        ggml_tensor * y = conv_module(ctx, x, blk, hp, g.frame_mask, sub ? 2 : 1);
        if (sub) {
            // Pairs of frames averaged (a last odd frame dropped), plus the
            // convolution's first T / 2 frames.
            const int64_t half = x->ne[1] / 2, Bn = x->ne[2];
            // Doubling the row stride walks every second frame; the odd view starts one row later.
            // For 7 frames, half is 3 and the pairs are (0,1), (2,3) and (4,5).
            ggml_tensor * even = ggml_view_3d(ctx, x, H, half, Bn, 2 * x->nb[1], x->nb[2], 0);
            ggml_tensor * odd = ggml_view_3d(ctx, x, H, half, Bn, 2 * x->nb[1], x->nb[2], x->nb[1]);
            x = ggml_scale(ctx, ggml_add(ctx, even, odd), 0.5f);
            // An odd length gives the convolution one frame more than the averaging, 4 against 3
            // for 7 frames, and the addition needs equal shapes.
            if (y->ne[1] > half) y = ggml_view_3d(ctx, y, H, half, Bn, y->nb[1], y->nb[2], 0);
            x = ggml_add(ctx, x, y);
        } else {
            x = ggml_add(ctx, x, y);
        }
        if (named) tapf(b, x, "enc.block.%d.post_conv", c);
        // 5.4
        x = conformer::macaron_ff_residual(ctx, x, blk.norm_ff2_w, blk.norm_ff2_b, blk.ff2_w1, blk.ff2_b1, blk.ff2_w2,
                                           blk.ff2_b2);
        if (named) tapf(b, x, "enc.block.%d.post_ff2", c);
        // 5.5
        x = tapf(b, conformer::layer_norm(ctx, x, blk.norm_out_w, blk.norm_out_b), "enc.block.%d.out", c);
        // 5.6 Self-conditioning.
        if (c + 1 == hp.self_cond_layer) {
            // Uses the same CTC weights as the final head, so a change to them alters both the
            // feedback and the output.
            ggml_tensor * m = tap(b, blocks::linear(ctx, w.ctc_w, x, w.ctc_b), "enc.ctc.mid_logits");
            ggml_tensor * inj = blocks::linear(ctx, w.bypass_w, ggml_soft_max(ctx, m), w.bypass_b);
            x = tap(b, ggml_add(ctx, x, inj), "enc.ctc.mid_injection");
        }
    }

    // 6.
    b.out = tap(b, x, "enc.out");
    // Marked as output so that the graph allocator does not reuse its memory once the CTC head has
    // read it.
    ggml_set_output(b.out);
    b.logits = tap(b, blocks::linear(ctx, w.ctc_w, x, w.ctc_b), "enc.ctc_logits");
    ggml_set_output(b.logits);

    // 7.
    b.graph = kit::new_graph(ctx, k_graph_nodes, "granite5_ctc encoder: ggml_new_graph_custom failed");
    if (!b.graph) return b;
    // The logits already pull in the whole encoder, including enc.out; expanding that as well adds
    // no node twice.
    ggml_build_forward_expand(b.graph, b.logits);
    ggml_build_forward_expand(b.graph, b.out);
    return b;
}

}  // namespace transcribe::granite5_ctc
