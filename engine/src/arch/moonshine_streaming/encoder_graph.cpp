// The encoder graph (frame embedder, two strided causal convolutions and the
// sliding-window transformer) and the adapter graph.
#include <cstdio>

#include "arch/moonshine_streaming/graph_common.h"
#include "arch/kit/block_dumps.h"
#include "arch/kit/new_graph.h"
#include "blocks/conv.h"
#include "blocks/graph_util.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/gelu_erf.h"

namespace transcribe::moonshine_streaming {

namespace {

using graph::input;
using graph::name_of;
using graph::norm;

using kit::dump_mark;

// Causal strided convolution of time-major x [t, C_in]: 4 zero frames on the
// left, kernel 5, stride 2, plus bias -> time-major [ceil(t / 2), C_out].
ggml_tensor * causal_conv(ggml_context * ctx, ggml_tensor * x, ggml_tensor * kernel, ggml_tensor * bias) {
    // Output i covers inputs 2i-4 to 2i, so no frame looks ahead. Five input frames become nine
    // after padding, and (9 - 5) / 2 + 1 gives three outputs, which is ceil(5 / 2).
    ggml_tensor * padded = ggml_pad_ext(ctx, x, 4, 0, 0, 0, 0, 0, 0, 0);
    // The convolution's own padding stays 0 because it would add frames on both sides and break
    // causality.
    ggml_tensor * y = conformer::conv_1d_f32(ctx, kernel, ggml_reshape_3d(ctx, padded, padded->ne[0], padded->ne[1], 1), 2, 0, 1);
    y = ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
    // The bias becomes [1, C_out] so that it broadcasts along time, which is the first axis here.
    return ggml_add(ctx, y, ggml_reshape_2d(ctx, bias, 1, bias->ne[0]));
}

}  // namespace

// A refused call returns a build whose graph is null, so callers test that handle. The audio and
// every layer mask are inputs that must be filled before the graph is computed.
EncoderBuild build_encoder_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int32_t n_samples, bool flash, bool cpu_gelu) {
    EncoderBuild g;
    if (!ctx || n_samples <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: invalid arg (ctx=%p, n_samples=%d)",
                static_cast<void *>(ctx), n_samples);
        return g;
    }
    const int32_t L = hp.enc_frame_len;
    // Testing L < 1 here also keeps the modulo and the division below from dividing by zero.
    if (L < 1 || n_samples < L) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming encoder: input too short (n_samples=%d → T_enc=0)",
                n_samples);
        return g;
    }
    // The reshape to [L, f] needs exactly L * f samples, so a partial last frame is refused rather
    // than dropped.
    if (n_samples % L != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "moonshine_streaming encoder: n_samples=%d not a multiple of frame_len=%d (caller must right-pad "
                "before calling)",
                n_samples, L);
        return g;
    }
    const bool dumps = debug::enabled();
    const int32_t f = n_samples / L;
    // T has to equal the length the two convolutions produce, because the masks and head reshapes
    // below use it. With f = 5 the convolutions give 3 and then 2 frames, and encoder_t_enc also
    // gives 2.
    const int32_t T = encoder_t_enc(hp, n_samples);
    const int32_t H = hp.enc_n_heads;
    const int32_t h = hp.enc_head_dim;
    const int32_t h_pad = padded_head_dim(hp, h);

    // 1. Audio as frames [L, f].
    g.audio = dump_mark(input(ctx, GGML_TYPE_F32, "enc.audio.in", n_samples), dumps);
    ggml_tensor * x = ggml_reshape_2d(ctx, g.audio, L, f);

    // 2. Per-frame normalisation.
    x = ggml_norm(ctx, x, hp.cmvn_eps);
    // The normalisation works along the first axis, within one frame of L samples, so a frame's
    // values do not depend on which other frames share the window.
    g.cmvn = dump_mark(name_of(x, "enc.embedder.cmvn.out"), dumps);

    // 3. Compression: asinh(k x), k = exp(log_k), evaluated in its odd form
    //    sign(z) log(|z| + sqrt(z^2 + 1)), which keeps its precision for z < 0.
    ggml_tensor * z = ggml_mul(ctx, x, ggml_exp(ctx, w.comp_log_k));
    ggml_tensor * az = ggml_abs(ctx, z);
    // The scale-and-bias call forms z^2 + 1 in one node. For z = -3 the root is 3.162, the
    // logarithm of 6.162 is 1.818 and the sign makes it -1.818; the plain form would take the
    // logarithm of the small difference 3.162 - 3.
    ggml_tensor * root = ggml_sqrt(ctx, ggml_scale_bias(ctx, ggml_sqr(ctx, z), 1.0f, 1.0f));
    x = ggml_mul(ctx, ggml_sgn(ctx, z), ggml_log(ctx, ggml_add(ctx, az, root)));
    g.comp = dump_mark(name_of(x, "enc.embedder.comp.out"), dumps);

    // 4. Frame embedding: silu(W x) -> [E, f].
    x = blocks::linear_silu(ctx, w.linear, x, nullptr);
    g.linear = dump_mark(name_of(x, "enc.embedder.linear.out"), dumps);

    // 5. Two causal stride-2 convolutions, time-major: [f, E] -> [T1, 2E] -> [T, E].
    x = ggml_cont(ctx, ggml_transpose(ctx, x));
    x = ggml_silu(ctx, causal_conv(ctx, x, w.conv1, w.conv1_b));
    g.conv1 = dump_mark(name_of(x, "enc.embedder.conv1.out"), dumps);
    // Unlike the first convolution, this one has no activation after it; its output goes linearly
    // into the transformer.
    x = causal_conv(ctx, x, w.conv2, w.conv2_b);
    g.conv2 = dump_mark(name_of(x, "enc.embedder.conv2.out"), dumps);
    x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [E, T]

    // 6. Transformer layers, each under its own sliding-window mask.
    char name[64];
    for (size_t l = 0; l < w.enc.size(); ++l) {
        const MoonshineStreamingEncBlock & b = w.enc[l];
        std::snprintf(name, sizeof name, "enc.swa_mask.%zu", l);
        // Each layer gets its own mask input because the window pairs may differ from layer to
        // layer.
        ggml_tensor * mask_in = input(ctx, GGML_TYPE_F32, name, T, T);
        // The position in this list is the layer index, which tells the filler which window pair
        // belongs to which mask.
        g.masks.push_back(mask_in);
        // The host fills F32 values, while the attention takes an F16 mask; 0 and -infinity both
        // survive the cast exactly.
        ggml_tensor * mask = ggml_cast(ctx, mask_in, GGML_TYPE_F16);

        ggml_tensor * a = norm(ctx, x, b.norm_attn);
        ggml_tensor * q = ggml_reshape_3d(ctx, blocks::matmul(ctx, b.q, a), h, H, T);
        ggml_tensor * k = ggml_reshape_3d(ctx, blocks::matmul(ctx, b.k, a), h, H, T);
        ggml_tensor * v = ggml_reshape_3d(ctx, blocks::matmul(ctx, b.v, a), h, H, T);
        // The permutation swaps heads and time, giving [h, T, H], so that attention runs over time
        // separately in each head.
        ggml_tensor * att = graph::attend(ctx, ggml_permute(ctx, q, 0, 2, 1, 3), ggml_permute(ctx, k, 0, 2, 1, 3),
                                          ggml_permute(ctx, v, 0, 2, 1, 3), mask, h, h_pad, flash);
        // The joined heads have width h * H, which may be smaller than E; the output matrix maps
        // them back to E so that the residual sum fits.
        x = blocks::linear_residual(ctx, b.out, ggml_reshape_2d(ctx, att, int64_t(h) * H, T), nullptr, x);

        ggml_tensor * m = norm(ctx, x, b.norm_ffn);
        m = gelu_erf(ctx, blocks::linear(ctx, b.fc1, m, b.fc1_b), cpu_gelu);
        x = blocks::linear_residual(ctx, b.fc2, m, b.fc2_b, x);
        if (dump_block_index(static_cast<int32_t>(l), static_cast<int32_t>(w.enc.size()))) {
            std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
            x = dump_mark(name_of(x, name), dumps);
        }
        // Every layer's output is stored, tapped or not, so blocks[l] always belongs to layer l.
        g.blocks.push_back(x);
    }

    // 7. Final norm.
    x = name_of(norm(ctx, x, w.enc_final_norm), "enc.final");
    // Marking the result as an output keeps the graph allocator from reusing its memory for later
    // nodes.
    ggml_set_output(x);
    g.out = x;

    g.graph = kit::new_graph(ctx, 8192, "moonshine_streaming encoder: ggml_new_graph_custom failed");
    // A fresh build is returned so that no handle of the half-finished one reaches the caller.
    if (!g.graph) return EncoderBuild{};
    ggml_build_forward_expand(g.graph, g.out);
    if (dumps) {
        for (ggml_tensor * t : {g.audio, g.cmvn, g.comp, g.linear, g.conv1, g.conv2}) {
            ggml_build_forward_expand(g.graph, t);
        }
    }
    g.T = T;
    return g;
}

// Positions arrive as an input instead of being fixed to 0 ... T-1, so a window that starts later
// in the audio can be given its absolute positions.
AdapterBuild build_adapter_graph(ggml_context * ctx, const MoonshineStreamingWeights & w,
                                 const MoonshineStreamingHParams & hp, int32_t T) {
    AdapterBuild g;
    if (!ctx || T <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: invalid arg (ctx=%p, T_enc=%d)",
                static_cast<void *>(ctx), T);
        return g;
    }
    const int32_t E = hp.enc_d_model;
    const int32_t D = hp.dec_d_model;
    // Without a projection the encoder frames reach the decoder at their own width, so the two
    // widths must agree.
    if (!hp.adapter_has_proj && E != D) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine_streaming adapter: enc_h (%d) != dec_h (%d) but adapter_has_proj=false",
                E, D);
        return g;
    }
    g.frames = input(ctx, GGML_TYPE_F32, "adapter.encoder_in", E, T);
    g.pos_ids = input(ctx, GGML_TYPE_I32, "adapter.pos_ids", T);
    // Each id selects a row of the position table, so ids must lie in 0 ... P-1; the graph itself
    // cannot check them.
    g.pos_emb = name_of(ggml_get_rows(ctx, w.pos_emb, g.pos_ids), "adapter.pos_emb");
    ggml_tensor * x = ggml_add(ctx, g.frames, g.pos_emb);
    // The positions have width E, so they must be added before the projection changes the width to
    // D.
    if (hp.adapter_has_proj) x = blocks::matmul(ctx, w.adapter_proj, x);
    g.out = name_of(x, "adapter.out");
    ggml_set_output(g.out);
    if (debug::enabled()) debug::mark_tensor_for_dump(g.pos_emb);
    g.graph = kit::new_graph(ctx, 4096, "moonshine_streaming adapter: ggml_new_graph_custom failed");
    if (!g.graph) return AdapterBuild{};
    ggml_build_forward_expand(g.graph, g.pos_emb);
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

}  // namespace transcribe::moonshine_streaming
