// Batched decoding: the batch caches of several encoder outputs (or one
// repeated for beams) and the lockstep step over B sequences.
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/sched_prof.h"
#include "decoder/decoder.h"
#include "decoder/layers.h"
#include "model/graph.h"

namespace {

constexpr const char * kWho = "cohere_v2";

}  // namespace

// Rebuilds the batch caches for N encoder outputs: a self-attention key and value cache with S
// slots per layer, and per-layer cross keys and values padded to the longest length. encs[b] must
// hold enc_d_model * lengths[b] floats. It returns false on an empty list, a size mismatch, no
// item with frames, or a failed allocation or compute.
bool cohere_v2_cross_kv(cohere_v2_context * ctx, const std::vector<const float *> & encs, const std::vector<int> & lengths,
                        int min_slots) {
    // Runs first because the layer tensors are appended below with push_back and then indexed by
    // il, which needs empty lists.
    cohere_v2_free_batch_caches(ctx);
    const auto & m = ctx->model;
    const auto & h = m.hp;
    const int N = static_cast<int>(encs.size());
    if (N < 1 || lengths.size() != encs.size()) return false;
    // One encoder output with min_slots 5 gives N = 1 and S = 5, so five beams share a single set
    // of cross keys and values.
    const int S = std::max(min_slots, N);
    int Tmax = 0;
    for (int len : lengths) Tmax = std::max(Tmax, len);
    if (Tmax < 1) return false;
    const int n_layers = static_cast<int>(m.dec.size());
    const int64_t hd = h.dec_head_dim, Hkv = h.dec_n_kv_heads, Hc = m.dec[0].cross_k->ne[1] / hd;

    ggml_init_params p = {(2 * static_cast<size_t>(n_layers) + 2) * ggml_tensor_overhead(), nullptr, /*no_alloc =*/true};
    ctx->batch_ctx = ggml_init(p);
    if (!ctx->batch_ctx) return false;
    // Layers and slots share the last dimension, slot b of layer il at index il * S + b: with S =
    // 4, slot 1 of layer 2 is index 9.
    const int64_t ne[4] = {hd, cohere_v2_lmax(ctx), Hkv, static_cast<int64_t>(S) * n_layers};
    ctx->batch_k = ggml_new_tensor(ctx->batch_ctx, GGML_TYPE_F16, 4, ne);
    ctx->batch_v = ggml_new_tensor(ctx->batch_ctx, GGML_TYPE_F16, 4, ne);
    const ggml_type type = ctx->cross_f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    for (int il = 0; il < n_layers; ++il) {
        ctx->batch_cross_k.push_back(ggml_new_tensor_4d(ctx->batch_ctx, type, hd, Tmax, Hc, N));
        // Values are stored with frames first, so the decoder can pass them to ggml_mul_mat
        // without the permute and copy that its self-attention values need.
        ctx->batch_cross_v.push_back(ggml_new_tensor_4d(ctx->batch_ctx, type, Tmax, hd, Hc, N));
    }
    ctx->batch_buf = ggml_backend_alloc_ctx_tensors(ctx->batch_ctx, ctx->backend);
    if (!ctx->batch_buf) {
        cohere_v2_free_batch_caches(ctx);
        return false;
    }
    ggml_backend_buffer_clear(ctx->batch_buf, 0);

    // An item with frames gets a graph sized to its own T, so padding is not computed. The padded
    // tail keeps the zeros of the clear above and is hidden by xmask in cohere_v2_decode_batch.
    for (int b = 0; b < N; ++b) {
        const int T = lengths[b];
        if (T < 1) continue;
        ggml_context * g = cohere_v2_graph_context(ctx);
        ggml_cgraph * gf = cohere_v2_new_graph(g);
        ggml_tensor * in = cohere_v2_input(ggml_new_tensor_2d(g, GGML_TYPE_F32, h.enc_d_model, T), "enc");
        ggml_tensor * e = ggml_mul_mat(g, m.bridge, in);
        for (int il = 0; il < n_layers; ++il) {
            const auto & L = m.dec[il];
            ggml_tensor * ck = ctx->batch_cross_k[il];
            ggml_tensor * cv = ctx->batch_cross_v[il];
            ggml_tensor * k = cohere_v2_rms(g, ggml_reshape_3d(g, ggml_mul_mat(g, L.cross_k, e), hd, Hc, T), L.cross_k_norm,
                                            h.dec_rms_norm_eps);
            // Covers the first T of Tmax frames of item b but keeps the full tensor's strides, so
            // a shorter item fills the start of its block.
            ggml_tensor * kd = ggml_view_3d(g, ck, hd, T, Hc, ck->nb[1], ck->nb[2], static_cast<size_t>(b) * ck->nb[3]);
            ggml_build_forward_expand(gf, ggml_cpy(g, ggml_permute(g, k, 0, 2, 1, 3), kd));
            ggml_tensor * v = ggml_reshape_3d(g, ggml_mul_mat(g, L.cross_v, e), hd, Hc, T);
            ggml_tensor * vd = ggml_view_3d(g, cv, T, hd, Hc, cv->nb[1], cv->nb[2], static_cast<size_t>(b) * cv->nb[3]);
            ggml_build_forward_expand(gf, ggml_cpy(g, ggml_permute(g, v, 1, 2, 0, 3), vd));
        }
        bool ok = cohere_v2_alloc_graph(ctx, gf, "cross-kv-batch");
        if (ok) {
            ggml_backend_tensor_set(in, encs[b], 0, static_cast<size_t>(h.enc_d_model) * T * sizeof(float));
            if (core_sched_prof::compute(ctx->sched, gf, "cross-kv-batch", nullptr) != GGML_STATUS_SUCCESS) {
                std::fprintf(stderr, "%s: %s compute failed\n", kWho, "cross-kv-batch");
                ok = false;
            }
        }
        ggml_free(g);
        if (!ok) return false;
    }
    // Recorded after the last item has succeeded; cohere_v2_decode_batch takes its limits and its
    // padding mask from these fields.
    ctx->batch_slots = S;
    ctx->batch_tmax = Tmax;
    ctx->batch_items = N;
    ctx->batch_lengths = lengths;
    return true;
}

// Describes where a layer's slots begin in the two shared cache tensors. nb[3] is the byte size of
// one slot, so with S = 4 layer 2 starts eight slots in. Source and offset are held per layer,
// which lets a reordering step swap in its own views.
cohere_v2_layer_kv cohere_v2_batch_cache_kv(const cohere_v2_context * ctx) {
    const size_t n_layers = ctx->model.dec.size(), S = static_cast<size_t>(ctx->batch_slots);
    cohere_v2_layer_kv kv{.k_src = std::vector<ggml_tensor *>(n_layers, ctx->batch_k),
                          .v_src = std::vector<ggml_tensor *>(n_layers, ctx->batch_v),
                          .k_off = std::vector<size_t>(n_layers),
                          .v_off = std::vector<size_t>(n_layers)};
    for (size_t il = 0; il < n_layers; ++il) {
        kv.k_off[il] = il * S * ctx->batch_k->nb[3];
        kv.v_off[il] = il * S * ctx->batch_v->nb[3];
    }
    return kv;
}

// Adds the decoder stack to g and returns one column of logits per sequence, for its last token.
// pos holds n_tok positions shared by the B sequences. A null mask suits n_tok = 1, where the new
// token may attend to the whole past and itself. The cache writes are expanded into gf here, the
// returned tensor is left to the caller.
ggml_tensor * cohere_v2_build_decoder(cohere_v2_context * ctx, ggml_context * g, ggml_cgraph * gf, ggml_tensor * ids,
                                      ggml_tensor * pos, ggml_tensor * mask, ggml_tensor * xmask, int n_tok, int n_past, int B,
                                      const cohere_v2_layer_kv & kv) {
    const auto & m = ctx->model;
    const auto & h = m.hp;
    const int64_t hd = h.dec_head_dim, H = h.dec_n_heads, Hkv = h.dec_n_kv_heads;
    const float eps = h.dec_rms_norm_eps;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const int64_t Lk = n_past + n_tok;
    const int64_t cols = static_cast<int64_t>(n_tok) * B;

    ggml_tensor * x = ggml_get_rows(g, m.dec_emb, ids);  // [d, n_tok·B]; token j of sequence b at b·n_tok + j
    for (size_t il = 0; il < m.dec.size(); ++il) {
        const auto & L = m.dec[il];
        ggml_tensor *q, *k, *v;
        cohere_v2_self_qkv(g, L, cohere_v2_rms(g, x, L.attn_norm, eps), cols, hd, H, Hkv, q, k, v);
        // Splitting cols into n_tok and B puts the tokens in the third dimension, where rope
        // expects one position per entry; this is what lets pos serve the B sequences.
        q = cohere_v2_rms(g, ggml_reshape_4d(g, q, hd, H, n_tok, B), L.attn_q_norm, eps);
        k = cohere_v2_rms(g, ggml_reshape_4d(g, k, hd, Hkv, n_tok, B), L.attn_k_norm, eps);
        v = ggml_reshape_4d(g, v, hd, Hkv, n_tok, B);
        q = cohere_v2_rope(g, q, pos, static_cast<int>(hd), h.dec_rope_theta);
        k = cohere_v2_rope(g, k, pos, static_cast<int>(hd), h.dec_rope_theta);

        // New rows into slots 0..B-1 at n_past…, then the attention over them.
        ggml_tensor * ks = kv.k_src[il];
        ggml_tensor * vs = kv.v_src[il];
        ggml_tensor * kd = ggml_view_4d(g, ks, hd, n_tok, Hkv, B, ks->nb[1], ks->nb[2], ks->nb[3],
                                        kv.k_off[il] + static_cast<size_t>(n_past) * ks->nb[1]);
        ggml_tensor * vd = ggml_view_4d(g, vs, hd, n_tok, Hkv, B, vs->nb[1], vs->nb[2], vs->nb[3],
                                        kv.v_off[il] + static_cast<size_t>(n_past) * vs->nb[1]);
        // Both copies enter gf before the attention is built, because kr and vr are views of the
        // cache and carry no dependency on the copies. Expanded later, the scores could read rows
        // not yet written.
        ggml_build_forward_expand(gf, ggml_cpy(g, ggml_permute(g, k, 0, 2, 1, 3), kd));
        ggml_build_forward_expand(gf, ggml_cpy(g, ggml_permute(g, v, 0, 2, 1, 3), vd));
        ggml_tensor * kr = ggml_view_4d(g, ks, hd, Lk, Hkv, B, ks->nb[1], ks->nb[2], ks->nb[3], kv.k_off[il]);
        ggml_tensor * vr = ggml_view_4d(g, vs, hd, Lk, Hkv, B, vs->nb[1], vs->nb[2], vs->nb[3], kv.v_off[il]);
        ggml_tensor * qp = ggml_permute(g, q, 0, 2, 1, 3);  // [hd, n_tok, H, B]
        ggml_tensor * s = ggml_mul_mat(g, kr, qp);          // [Lk, n_tok, H, B]
        ggml_prec_set_acc(s, GGML_PREC_F32);
        s = ggml_soft_max_ext(g, s, mask, scale, 0.0f);
        // ggml_mul_mat rejects a transposed first operand, so the swapped values are made
        // contiguous.
        ggml_tensor * vt = ggml_cont(g, ggml_permute(g, vr, 1, 0, 2, 3));  // [Lk, hd, Hkv, B]
        ggml_tensor * att = ggml_mul_mat(g, vt, s);                        // [hd, n_tok, H, B]
        att = ggml_reshape_2d(g, ggml_cont(g, ggml_permute(g, att, 0, 2, 1, 3)), hd * H, cols);
        x = ggml_add(g, x, ggml_mul_mat(g, L.attn_o, att));

        // Cross-attention against the batch's items, their tails masked.
        ggml_tensor * cq = ggml_reshape_4d(g, ggml_mul_mat(g, L.cross_q, cohere_v2_rms(g, x, L.cross_norm, eps)), hd, H, n_tok, B);
        cq = ggml_permute(g, cohere_v2_rms(g, cq, L.cross_q_norm, eps), 0, 2, 1, 3);  // [hd, n_tok, H, B]
        ggml_tensor * cs = ggml_mul_mat(g, ctx->batch_cross_k[il], cq);                 // [Tmax, n_tok, H, B]
        ggml_prec_set_acc(cs, GGML_PREC_F32);
        cs = ggml_soft_max_ext(g, cs, xmask, scale, 0.0f);
        ggml_tensor * co = ggml_mul_mat(g, ctx->batch_cross_v[il], cs);  // [hd, n_tok, H, B]
        co = ggml_reshape_2d(g, ggml_cont(g, ggml_permute(g, co, 0, 2, 1, 3)), hd * H, cols);
        x = ggml_add(g, x, ggml_mul_mat(g, L.cross_o, co));

        x = ggml_add(g, x, cohere_v2_dec_ffn(g, L, cohere_v2_rms(g, x, L.ffn_norm, eps)));
    }
    ggml_tensor * x3 = ggml_reshape_3d(g, x, x->ne[0], n_tok, B);
    // Starts at token n_tok - 1 and steps one sequence at a time: for n_tok = 3 and B = 2 it picks
    // columns 2 and 5 of x. The vocabulary product then runs on B columns instead of n_tok * B.
    ggml_tensor * last = ggml_cont(g, ggml_view_2d(g, x3, x->ne[0], B, x3->nb[2], static_cast<size_t>(n_tok - 1) * x3->nb[1]));
    return ggml_mul_mat(g, m.dec_emb, cohere_v2_rms(g, last, m.dec_out_norm, eps));
}

// Advances B = ids.size() / n_tok sequences in one graph and needs the caches of
// cohere_v2_cross_kv. It writes cache rows n_past to n_past + n_tok - 1 of slots 0..B-1, so the
// earlier rows must already be there, and returns B consecutive rows of vocab_size logits. gather
// gives, for a sequence, the slot whose past it continues.
bool cohere_v2_decode_batch(cohere_v2_context * ctx, const std::vector<int32_t> & ids, int n_tok, int n_past,
                            std::vector<float> & logits, const std::vector<int32_t> * gather) {
    const auto & h = ctx->model.hp;
    if (n_tok < 1 || ids.empty() || ids.size() % static_cast<size_t>(n_tok) != 0 || !ctx->batch_k) return false;
    const int B = static_cast<int>(ids.size()) / n_tok;
    const int S = ctx->batch_slots, N = ctx->batch_items, Tmax = ctx->batch_tmax;
    // With a limit of 100 rows, n_past 98 and n_tok 2 still fit, while n_past 99 would run over
    // the end.
    if (B > S || (N != 1 && B % N != 0) || n_past < 0 || n_past + n_tok > cohere_v2_lmax(ctx)) return false;
    const int64_t hd = h.dec_head_dim, Hkv = h.dec_n_kv_heads;
    const int n_layers = static_cast<int>(ctx->model.dec.size());
    const bool reorder = n_past > 0 && gather && static_cast<int>(gather->size()) == B;
    if (reorder)
        for (int32_t parent : *gather)
            if (parent < 0 || parent >= S) return false;

    ggml_context * g = cohere_v2_graph_context(ctx);
    ggml_cgraph * gf = cohere_v2_new_graph(g);
    ggml_tensor * in_ids = cohere_v2_input(ggml_new_tensor_1d(g, GGML_TYPE_I32, static_cast<int64_t>(n_tok) * B), "ids");
    ggml_tensor * in_pos = cohere_v2_input(ggml_new_tensor_1d(g, GGML_TYPE_I32, n_tok), "pos");
    ggml_tensor * mask = nullptr;
    if (n_tok >= 2) {
        mask = cohere_v2_input(ggml_new_tensor_2d(g, GGML_TYPE_F32, n_past + n_tok, n_tok), "mask");
    }
    ggml_tensor * xmask = cohere_v2_input(ggml_new_tensor_4d(g, GGML_TYPE_F32, Tmax, n_tok, 1, N), "xmask");

    cohere_v2_layer_kv kv = cohere_v2_batch_cache_kv(ctx);
    ggml_tensor * in_gather = nullptr;
    if (reorder) {
        in_gather = cohere_v2_input(ggml_new_tensor_2d(g, GGML_TYPE_I32, B, Hkv), "gather");
        for (int il = 0; il < n_layers; ++il) {
            for (int which = 0; which < 2; ++which) {
                ggml_tensor * t = which == 0 ? ctx->batch_k : ctx->batch_v;
                const size_t off = which == 0 ? kv.k_off[il] : kv.v_off[il];
                // Slot b takes the first n_past rows of slot gather[b].
                ggml_tensor * rows = ggml_view_3d(g, t, hd * n_past, S, Hkv, t->nb[3], t->nb[2], off);
                // The view turns a slot's past into one row per head. ggml_get_rows writes to a
                // tensor of its own, so sources are read before the copy overwrites them: gather
                // {1, 0} swaps two slots correctly.
                ggml_tensor * picked = ggml_get_rows(g, rows, in_gather);  // [hd·n_past, B, Hkv]
                ggml_tensor * dst = ggml_view_3d(g, t, hd * n_past, B, Hkv, t->nb[3], t->nb[2], off);
                ggml_tensor * copied = ggml_cpy(g, picked, dst);
                ggml_build_forward_expand(gf, copied);
                // Going through the copy's result makes the attention depend on the reorder. That
                // result already begins at the layer's offset, so the offset kept for the layer
                // becomes 0.
                ggml_tensor * layer = ggml_view_4d(g, copied, hd, cohere_v2_lmax(ctx), Hkv, S, t->nb[1], t->nb[2], t->nb[3], 0);
                (which == 0 ? kv.k_src : kv.v_src)[il] = layer;
                (which == 0 ? kv.k_off : kv.v_off)[il] = 0;
            }
        }
    }
    ggml_tensor * out = cohere_v2_build_decoder(ctx, g, gf, in_ids, in_pos, mask, xmask, n_tok, n_past, B, kv);
    ggml_set_name(out, "logits");
    // The flag keeps the result's memory from being reused within the graph, and it makes the
    // profiler observe this node in sections mode.
    ggml_set_output(out);
    ggml_build_forward_expand(gf, out);
    if (!cohere_v2_alloc_graph(ctx, gf, "decoder-batch")) {
        ggml_free(g);
        return false;
    }

    ggml_backend_tensor_set(in_ids, ids.data(), 0, ids.size() * sizeof(int32_t));
    std::vector<int32_t> pos(n_tok);
    for (int j = 0; j < n_tok; ++j) pos[j] = n_past + j;
    ggml_backend_tensor_set(in_pos, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (mask) {
        const auto values = cohere_v2_step_mask(n_tok, n_past, n_past + n_tok);
        ggml_backend_tensor_set(mask, values.data(), 0, values.size() * sizeof(float));
    }
    if (in_gather) {
        std::vector<int32_t> per_head;
        // ggml_get_rows takes one index list per head: gather {1, 1, 0} with Hkv = 2 becomes {1,
        // 1, 0, 1, 1, 0}.
        for (int64_t hh = 0; hh < Hkv; ++hh) per_head.insert(per_head.end(), gather->begin(), gather->end());
        ggml_backend_tensor_set(in_gather, per_head.data(), 0, per_head.size() * sizeof(int32_t));
    }
    // Zero leaves a score as it is, minus infinity gives it no weight in the softmax. An item of
    // length 3 with Tmax 5 has columns 3 and 4 masked in its n_tok rows.
    std::vector<float> xm(static_cast<size_t>(Tmax) * n_tok * N, 0.0f);
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < n_tok; ++j)
            for (int c = ctx->batch_lengths[i]; c < Tmax; ++c)
                xm[(static_cast<size_t>(i) * n_tok + j) * Tmax + c] = -std::numeric_limits<float>::infinity();
    ggml_backend_tensor_set(xmask, xm.data(), 0, xm.size() * sizeof(float));

    if (core_sched_prof::compute(ctx->sched, gf, "decoder-batch", nullptr) != GGML_STATUS_SUCCESS) {
        std::fprintf(stderr, "%s: %s compute failed\n", kWho, "decoder-batch");
        ggml_free(g);
        return false;
    }
    logits.resize(static_cast<size_t>(B) * h.vocab_size);
    ggml_backend_tensor_get(out, logits.data(), 0, logits.size() * sizeof(float));
    ggml_free(g);
    return true;
}
