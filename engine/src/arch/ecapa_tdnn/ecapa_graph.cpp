// The ecapa_tdnn graph for T feature frames. Nodes only; activations are
// [channels, T] (channel fastest). Products with F16 weights accumulate in F32.
#include <cfloat>
#include <string>

#include "arch/ecapa_tdnn/ecapa_tdnn.h"
#include "debug/transcribe_debug.h"

namespace transcribe::ecapa_tdnn {

namespace {

ggml_tensor * mm(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x) {
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    if (w->type != GGML_TYPE_F32) ggml_prec_set_acc(y, GGML_PREC_F32);
    return y;
}

// x * scale + shift per channel.
ggml_tensor * bn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * scale, ggml_tensor * shift) {
    return ggml_add(ctx, ggml_mul(ctx, x, scale), shift);
}

ggml_tensor * named(ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    return t;
}

// Mean over time of [ch, T] -> [ch, 1].
ggml_tensor * time_mean(ggml_context * ctx, ggml_tensor * x) {
    ggml_tensor * m = ggml_mean(ctx, ggml_cont(ctx, ggml_transpose(ctx, x))); // [1, ch]
    return ggml_reshape_2d(ctx, m, x->ne[0], 1);
}

// Sum over time of [T, ch] (time fastest) -> [ch, 1].
ggml_tensor * time_sum_t(ggml_context * ctx, ggml_tensor * xt) {
    ggml_tensor * s = ggml_sum_rows(ctx, xt); // [1, ch]
    return ggml_reshape_2d(ctx, s, xt->ne[1], 1);
}

}  // namespace

ggml_tensor * tdnn_1x1(ggml_context * ctx, const TdnnLayer & layer, ggml_tensor * x) {
    return bn(ctx, ggml_relu(ctx, ggml_add(ctx, mm(ctx, layer.weight, x), layer.bias)), layer.bn_scale,
              layer.bn_shift);
}

Graph build_graph(ggml_context * ctx, const Model & m, int32_t T) {
    const HParams & hp = m.hp;
    const Weights & w = m.w;
    const int64_t C = hp.channels[0], wd = C / k_groups, K0 = hp.k0_cols();
    Graph g;
    auto dump = [&](ggml_tensor * t, const char * stage) {
        debug::mark_tensor_for_dump(t);
        if (debug::enabled()) g.dumps.push_back({t, stage});
        return t;
    };

    // 1. Inputs.
    g.im2col = named(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K0, T), "fe.mel.im2col");
    ggml_set_input(g.im2col);
    for (int b = 0; b < 3; ++b) {
        g.reflect_idx[b] = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T + 2 * hp.pad(b + 1));
        ggml_format_name(g.reflect_idx[b], "reflect.idx.%d", b);
        ggml_set_input(g.reflect_idx[b]);
    }

    // 2. Block 0: one product over the im2col.                   [C, T]
    ggml_tensor * x = bn(ctx, ggml_relu(ctx, ggml_add(ctx, mm(ctx, w.blk0_w_im2col, g.im2col), w.blk0_b)), w.blk0_scale,
                         w.blk0_shift);
    dump(named(x, "enc.blk.0.out"), "encoder");

    // 3. SE-Res2Net blocks.
    std::array<ggml_tensor *, 3> outs{};
    for (int b = 1; b <= 3; ++b) {
        const SeRes2Block & blk = w.blocks[b - 1];
        const int32_t k = hp.kernel_sizes[b], d = hp.dilations[b];
        // a. First 1x1 layer.                                      [C, T]
        ggml_tensor * t = tdnn_1x1(ctx, blk.tdnn1, x);
        if (b == 1) dump(named(t, "enc.blk.1.tdnn1.out"), "encoder");
        // b. Res2Net over 8 groups of wd channels; group 0 passes.
        ggml_tensor * res = ggml_view_2d(ctx, t, wd, T, t->nb[1], 0);
        ggml_tensor * prev = nullptr;
        for (int grp = 1; grp < k_groups; ++grp) {
            ggml_tensor * in = ggml_view_2d(ctx, t, wd, T, t->nb[1], static_cast<size_t>(grp * wd) * sizeof(float));
            if (prev) in = ggml_add(ctx, in, prev);
            // Reflect-pad the frames by gathering rows.          [wd, T + 2 pad]
            ggml_tensor * padded = ggml_get_rows(ctx, ggml_cont(ctx, in), g.reflect_idx[b - 1]);
            const TdnnLayer & l = blk.res2[grp - 1];
            ggml_tensor * sum = nullptr;
            for (int i = 0; i < k; ++i) {
                ggml_tensor * tap = ggml_view_2d(ctx, l.weight, wd, wd, l.weight->nb[1], i * l.weight->nb[2]);
                ggml_tensor * shifted =
                    ggml_view_2d(ctx, padded, wd, T, padded->nb[1], static_cast<size_t>(i) * d * padded->nb[1]);
                ggml_tensor * p = mm(ctx, tap, shifted);
                sum = sum ? ggml_add(ctx, sum, p) : p;
            }
            prev = bn(ctx, ggml_relu(ctx, ggml_add(ctx, sum, l.bias)), l.bn_scale, l.bn_shift);
            res = ggml_concat(ctx, res, prev, 0);
        }
        if (b == 1) dump(named(res, "enc.blk.1.res2.out"), "encoder");
        // c. Second 1x1 layer.
        ggml_tensor * u = tdnn_1x1(ctx, blk.tdnn2, res);
        // d. Squeeze-excitation.
        ggml_tensor * s = ggml_relu(ctx, ggml_add(ctx, mm(ctx, blk.se_w1, time_mean(ctx, u)), blk.se_b1)); // [S, 1]
        ggml_tensor * gate = ggml_sigmoid(ctx, ggml_add(ctx, mm(ctx, blk.se_w2, s), blk.se_b2));          // [C, 1]
        u = ggml_mul(ctx, u, gate);
        if (b == 1) dump(named(u, "enc.blk.1.se.out"), "encoder");
        // e. Residual.
        x = ggml_add(ctx, u, x);
        ggml_format_name(x, "enc.blk.%d.out", b);
        dump(x, "encoder");
        outs[b - 1] = x;
    }

    // 4. MFA: one 1x1 layer over the stacked block outputs.       [C4, T]
    ggml_tensor * h = ggml_add(ctx, mm(ctx, w.mfa_w[2], outs[2]), mm(ctx, w.mfa_w[0], outs[0]));
    h = ggml_add(ctx, h, mm(ctx, w.mfa_w[1], outs[1]));
    h = bn(ctx, ggml_relu(ctx, ggml_add(ctx, h, w.mfa_b)), w.mfa_scale, w.mfa_shift);
    dump(named(h, "enc.mfa.out"), "encoder");

    // 5. Attentive statistics pooling.
    // a. Mean and deviation over time.                           [C4, 1]
    ggml_tensor * mu = time_mean(ctx, h);
    ggml_tensor * hc = ggml_sub(ctx, h, mu);
    ggml_tensor * var = time_mean(ctx, ggml_sqr(ctx, hc));
    ggml_tensor * sigma = ggml_sqrt(ctx, ggml_clamp(ctx, var, hp.asp_eps, FLT_MAX));
    // b. Global context.                                          [A, 1]
    ggml_tensor * ctxv = ggml_add(ctx, ggml_add(ctx, mm(ctx, w.asp_mean_w, mu), mm(ctx, w.asp_std_w, sigma)), w.asp_b);
    // c. Attention input.                                         [A, T]
    ggml_tensor * a = ggml_add(ctx, mm(ctx, w.asp_x_w, h), ctxv);
    a = ggml_tanh(ctx, bn(ctx, ggml_relu(ctx, a), w.asp_scale, w.asp_shift));
    // d. Scores and softmax over time (the bias cannot change it). [T, C4]
    ggml_tensor * e = mm(ctx, w.attn_w, a); // [C4, T]
    if (debug::enabled()) dump(named(ggml_add(ctx, e, w.attn_b), "enc.asp.attn_logits"), "encoder");
    ggml_tensor * alpha_t = ggml_soft_max(ctx, ggml_cont(ctx, ggml_transpose(ctx, e)));
    // e. Weighted statistics.
    ggml_tensor * hc_t = ggml_cont(ctx, ggml_transpose(ctx, hc)); // [T, C4]
    ggml_tensor * wm = ggml_mul(ctx, alpha_t, hc_t);
    ggml_tensor * mm1 = time_sum_t(ctx, wm);                                 // [C4, 1]
    ggml_tensor * q = time_sum_t(ctx, ggml_mul(ctx, wm, hc_t));              // [C4, 1]
    ggml_tensor * mean_w = ggml_add(ctx, mu, mm1);
    ggml_tensor * std_w = ggml_sqrt(ctx, ggml_clamp(ctx, ggml_sub(ctx, q, ggml_sqr(ctx, mm1)), hp.asp_eps, FLT_MAX));
    // f. Pooled vector.                                           [2 C4]
    ggml_tensor * pooled = ggml_concat(ctx, mean_w, std_w, 0);
    dump(named(pooled, "enc.asp.out"), "encoder");

    // 6. Embedding.                                               [E]
    ggml_tensor * emb = ggml_add(ctx, mm(ctx, w.fc_w, pooled), w.fc_b);
    dump(named(emb, "enc.emb"), "encoder");
    // 7. Classifier.                                              [L]
    const float slope = hp.classifier_leaky_slope;
    ggml_tensor * hid = ggml_add(ctx, mm(ctx, w.cls1_w, ggml_leaky_relu(ctx, emb, slope, false)), w.cls1_b);
    hid = ggml_leaky_relu(ctx, hid, slope, false);
    dump(named(hid, "cls.hidden"), "classifier");
    g.logits = ggml_add(ctx, mm(ctx, w.cls_out_w, hid), w.cls_out_b);
    named(g.logits, "cls.logits_raw");
    ggml_set_output(g.logits);
    dump(g.logits, "classifier");

    g.graph = ggml_new_graph_custom(ctx, k_graph_nodes, false);
    ggml_build_forward_expand(g.graph, g.logits);
    for (auto & [t, stage] : g.dumps) ggml_build_forward_expand(g.graph, t);
    return g;
}

}  // namespace transcribe::ecapa_tdnn
