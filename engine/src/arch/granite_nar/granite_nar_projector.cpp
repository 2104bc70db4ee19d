// The granite_nar projector as one ggml graph: the captured encoder layers,
// each normalised, projected to the projector width; per window of
// prj_block_size frames, learned queries (started from the mean of each run
// of prj_downsample_rate frames) attend to the window's frames plus learned
// window positions; the result is normed and projected to the decoder width.
#include <cmath>

#include "arch/granite_nar/granite_nar.h"
#include "arch/kit/new_graph.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"

namespace transcribe::granite_nar {

namespace {

using blocks::input;

ggml_tensor * norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

ggml_tensor * as_f32(ggml_context * ctx, ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

}  // namespace

GraniteNarProjectorGraph build_projector_graph(ggml_context * ctx, const GraniteNarWeights & w,
                                               const GraniteNarHParams & hp, int32_t T) {
    GraniteNarProjectorGraph g;
    const int32_t Pd = hp.prj_hidden, heads = hp.prj_n_heads;
    const float eps = hp.prj_layernorm_eps;
    // 1.
    if (heads < 1 || Pd % heads != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", Pd, heads);
        return g;
    }
    if (!ctx || T < 1 || hp.prj_block_size < 1 || hp.prj_downsample_rate < 1) return g;
    const int32_t d = Pd / heads, Bs = hp.prj_block_size, rate = hp.prj_downsample_rate;
    const int64_t E = hp.prj_encoder_dim;
    // 2.
    g.nb = (T + Bs - 1) / Bs;
    g.q = Bs / rate;
    g.tokens = g.nb * g.q;
    g.pad = Bs * g.nb - T;
    g.enc_in = input(ctx, GGML_TYPE_F32, "proj.enc_in", E * hp.prj_num_encoder_layers, T);
    // 3.
    ggml_tensor * cat = nullptr;
    for (int32_t j = 0; j < hp.prj_num_encoder_layers; ++j) {
        ggml_tensor * rows =
            ggml_cont(ctx, ggml_view_2d(ctx, g.enc_in, E, T, g.enc_in->nb[1], size_t(j) * E * sizeof(float)));
        rows = norm(ctx, rows, w.layer_norm_w[static_cast<size_t>(j)], w.layer_norm_b[static_cast<size_t>(j)], eps);
        cat = cat ? ggml_concat(ctx, cat, rows, 0) : rows;
    }
    if (!cat) return g;
    // 4.
    ggml_tensor * h = ggml_gelu(ctx, blocks::linear(ctx, w.layer_proj_w, cat, w.layer_proj_b));  // [Pd, T]
    // 5.
    if (g.pad > 0) {
        g.t_pad_zero = input(ctx, GGML_TYPE_F32, "proj.t_pad_zero", Pd, g.pad);
        h = ggml_concat(ctx, h, g.t_pad_zero, 1);
    }
    // 6.
    ggml_tensor * s = ggml_reshape_3d(ctx, h, Pd, Bs, g.nb);
    ggml_tensor * kv = ggml_add(ctx, s, ggml_reshape_3d(ctx, as_f32(ctx, w.window_positions), Pd, Bs, 1));
    // 7. Mean of each run of `rate` frames, plus the learned queries.
    ggml_tensor * runs = ggml_view_4d(ctx, s, Pd, rate, g.q, g.nb, s->nb[1], size_t(rate) * s->nb[1], s->nb[2], 0);
    runs = ggml_cont(ctx, ggml_permute(ctx, runs, 1, 0, 2, 3));  // [rate, Pd, q, nb]
    ggml_tensor * x = ggml_reshape_3d(ctx, ggml_mean(ctx, runs), Pd, g.q, g.nb);
    x = ggml_add(ctx, x, ggml_reshape_3d(ctx, as_f32(ctx, w.query), Pd, g.q, 1));
    // 8. Cross-attention blocks, every window a batch entry.
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    for (const GraniteNarProjBlock & b : w.prj) {
        ggml_tensor * a = norm(ctx, x, b.norm_attn_w, b.norm_attn_b, eps);
        ggml_tensor * Q = blocks::linear(ctx, b.q_w, a, b.q_b);   // [Pd, q, nb]
        ggml_tensor * K = blocks::linear(ctx, b.k_w, kv, b.k_b);  // [Pd, Bs, nb]
        ggml_tensor * V = blocks::linear(ctx, b.v_w, kv, b.v_b);
        Q = ggml_permute(ctx, ggml_reshape_4d(ctx, Q, d, heads, g.q, g.nb), 0, 2, 1, 3);  // [d, q, heads, nb]
        K = ggml_permute(ctx, ggml_reshape_4d(ctx, K, d, heads, Bs, g.nb), 0, 2, 1, 3);   // [d, Bs, heads, nb]
        ggml_tensor * Vt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, V, d, heads, Bs, g.nb), 1, 2, 0, 3));
        ggml_tensor * scores = blocks::matmul(ctx, ggml_cont(ctx, K), ggml_cont(ctx, Q));  // [Bs, q, heads, nb]
        ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
        ggml_tensor * o = blocks::matmul(ctx, Vt, probs);                              // [d, q, heads, nb]
        o = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3)), Pd, g.q, g.nb);
        x = ggml_add(ctx, x, blocks::linear(ctx, b.o_w, o, b.o_b));
        ggml_tensor * f = norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b, eps);
        f = blocks::linear(ctx, b.fc2_w, ggml_silu(ctx, blocks::linear(ctx, b.fc1_w, f, b.fc1_b)), b.fc2_b);
        x = ggml_add(ctx, x, f);
    }
    // 9.
    g.qformer_out = x;
    ggml_set_name(g.qformer_out, "proj.qformer.out");
    debug::mark_tensor_for_dump(g.qformer_out);
    // 10.
    ggml_tensor * y = ggml_reshape_2d(ctx, norm(ctx, x, w.out_norm_w, w.out_norm_b, eps), Pd, int64_t(g.nb) * g.q);
    g.out = blocks::linear(ctx, w.out_linear_w, y, w.out_linear_b);
    ggml_set_name(g.out, "proj.out");
    ggml_set_output(g.out);
    debug::mark_tensor_for_dump(g.out);
    // 11.
    g.graph = kit::new_graph(ctx, k_projector_nodes, "granite_nar projector: ggml_new_graph_custom failed");
    if (!g.graph) return g;
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.qformer_out);
    return g;
}

}  // namespace transcribe::granite_nar
