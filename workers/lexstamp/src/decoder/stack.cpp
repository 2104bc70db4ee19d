// The single-sequence decoder stack, its step graph and its inputs.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/attention.h"
#include "core/sched_prof.h"
#include "decoder/decoder.h"
#include "decoder/layers.h"
#include "model/graph.h"

namespace {

// The layer whose attention intermediates become named outputs
// (BRENVOX_CORE_ATTN_DUMP_FA_LAYER, read on every build); -1 for none.
int dump_layer() {
    const char * v = std::getenv("BRENVOX_CORE_ATTN_DUMP_FA_LAYER");
    // An empty value counts as unset. Text that is not a number gives 0, the first layer, and a
    // number past the last layer matches none.
    if (!v || !*v) return -1;
    return std::atoi(v);
}

// Marking the tensor as an output keeps the allocator from reusing its memory for later nodes, so
// its values can still be read after the compute.
void dump(ggml_cgraph * gf, ggml_tensor * t, const char * name) {
    ggml_set_name(t, name);
    ggml_set_output(t);
    ggml_build_forward_expand(gf, t);
}

}  // namespace

// With lk_arg = 0, n_past is fixed in the graph through the write offsets and the key length, so
// the graph fits one position only. With lk_arg above 0 n_past is not used at all, and the same
// graph serves every position whose rows fit in Lk. Both forms update the shared self-attention
// cache as a side effect of the compute.
ggml_tensor * cohere_v2_decoder_stack(cohere_v2_context * ctx, ggml_context * g, ggml_cgraph * gf, ggml_tensor * ids,
                                      ggml_tensor * pos, ggml_tensor * mask, int n_tok, int n_past, int lk_arg,
                                      bool all_logits) {
    const auto & m = ctx->model;
    const auto & h = m.hp;
    const int64_t hd = h.dec_head_dim, H = h.dec_n_heads, Hkv = h.dec_n_kv_heads;
    const int64_t Lmax = cohere_v2_lmax(ctx);
    // Query heads per key/value head; H must be a multiple of Hkv, or the expansion below would
    // not reshape to H heads.
    const int64_t G = H / Hkv;
    const float eps = h.dec_rms_norm_eps;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const int64_t Lk = lk_arg > 0 ? lk_arg : n_past + n_tok;
    const int dbg = dump_layer();

    ggml_tensor * x = ggml_get_rows(g, m.dec_emb, ids);  // [d, n_tok]
    core_sched_prof::section(x, "dec.0_embed");
    for (int il = 0; il < static_cast<int>(m.dec.size()); ++il) {
        const auto & L = m.dec[il];
        const bool dbg_here = il == dbg;

        // 1-2. Projections, per-head norms, rotary positions.
        ggml_tensor * hn = cohere_v2_rms(g, x, L.attn_norm, eps);
        ggml_tensor *q, *k, *v;
        cohere_v2_self_qkv(g, L, hn, n_tok, hd, H, Hkv, q, k, v);
        q = ggml_reshape_3d(g, q, hd, H, n_tok);
        k = ggml_reshape_3d(g, k, hd, Hkv, n_tok);
        v = ggml_reshape_3d(g, v, hd, Hkv, n_tok);
        // The norm runs over one head's hd values, so it has to follow the reshape.
        if (L.attn_q_norm) q = cohere_v2_rms(g, q, L.attn_q_norm, eps);
        if (L.attn_k_norm) k = cohere_v2_rms(g, k, L.attn_k_norm, eps);
        if (dbg_here) {
            dump(gf, q, "DBG_Q_prerope");
            dump(gf, k, "DBG_K_prerope");
            dump(gf, v, "DBG_V_new");
        }
        // Keys are rotated before they are cached, so each stored row already carries its own
        // position and is not rotated again by later steps. Values are left alone. A theta of 0 or
        // less turns the rotation off.
        if (h.dec_rope_theta > 0.0f) {
            q = cohere_v2_rope(g, q, pos, static_cast<int>(hd), h.dec_rope_theta);
            k = cohere_v2_rope(g, k, pos, static_cast<int>(hd), h.dec_rope_theta);
        }
        if (dbg_here) dump(gf, q, "DBG_Q_post_rope");

        // 3. Cache write.
        ggml_tensor * kp = ggml_permute(g, k, 0, 2, 1, 3);  // [hd, n_tok, Hkv]
        ggml_tensor * vp = ggml_permute(g, v, 0, 2, 1, 3);
        const size_t layer_off = static_cast<size_t>(il) * ctx->kv_k->nb[3];
        ggml_tensor * k_layer = ggml_view_3d(g, ctx->kv_k, hd, Lmax, Hkv, ctx->kv_k->nb[1], ctx->kv_k->nb[2], layer_off);
        ggml_tensor * v_layer = ggml_view_3d(g, ctx->kv_v, hd, Lmax, Hkv, ctx->kv_v->nb[1], ctx->kv_v->nb[2], layer_off);
        ggml_tensor *k_read_src, *v_read_src;
        if (lk_arg > 0) {
            // The result of ggml_set_rows stands for the updated cache. Reading through it, not
            // through k_layer, makes the read below depend on the write.
            k_read_src = ggml_set_rows(g, k_layer, kp, pos);
            v_read_src = ggml_set_rows(g, v_layer, vp, pos);
        } else {
            // The target starts n_past rows into the layer, so the step fills rows n_past to
            // n_past + n_tok − 1. The caller must keep that within Lmax.
            ggml_tensor * kd = ggml_view_3d(g, ctx->kv_k, hd, n_tok, Hkv, ctx->kv_k->nb[1], ctx->kv_k->nb[2],
                                            layer_off + static_cast<size_t>(n_past) * ctx->kv_k->nb[1]);
            ggml_tensor * vd = ggml_view_3d(g, ctx->kv_v, hd, n_tok, Hkv, ctx->kv_v->nb[1], ctx->kv_v->nb[2],
                                            layer_off + static_cast<size_t>(n_past) * ctx->kv_v->nb[1]);
            // The read below goes through k_layer, which has no link to this copy in the graph.
            // Expanding the copies now puts them ahead of the read; without that the attention
            // could see the rows before they are written.
            ggml_build_forward_expand(gf, ggml_cpy(g, kp, kd));
            ggml_build_forward_expand(gf, ggml_cpy(g, vp, vd));
            k_read_src = k_layer;
            v_read_src = v_layer;
        }

        // 4. Cache read: the first Lk rows.
        ggml_tensor * kr = ggml_view_3d(g, k_read_src, hd, Lk, Hkv, k_read_src->nb[1], k_read_src->nb[2], 0);
        ggml_tensor * vr = ggml_view_3d(g, v_read_src, hd, Lk, Hkv, v_read_src->nb[1], v_read_src->nb[2], 0);
        const bool vulkan = ctx->kv_buf && std::strstr(ggml_backend_buffer_name(ctx->kv_buf), "Vulkan") != nullptr;
        // F32 is used when the global switch asks for it, or when the heads are about to be
        // repeated and the cache lies in a Vulkan buffer. With broadcast on, only the switch
        // counts.
        const bool to_f32 = core_attention::kv_read_f32() || (G >= 2 && !ctx->gqa_broadcast && vulkan);
        kr = to_f32 ? ggml_cast(g, kr, GGML_TYPE_F32) : ggml_cont(g, kr);
        vr = to_f32 ? ggml_cast(g, vr, GGML_TYPE_F32) : ggml_cont(g, vr);
        // Repeats each key/value head G times in place: with Hkv = 2 and G = 4, query heads 0–3
        // get head 0 and 4–7 get head 1. The added dimension of size 1 keeps the copies of one
        // head adjacent. With gqa_broadcast the Hkv heads go to the attention unexpanded.
        if (G >= 2 && !ctx->gqa_broadcast) {
            kr = ggml_reshape_3d(g, ggml_repeat_4d(g, ggml_reshape_4d(g, kr, hd, Lk, 1, Hkv), hd, Lk, G, Hkv), hd, Lk, H);
            vr = ggml_reshape_3d(g, ggml_repeat_4d(g, ggml_reshape_4d(g, vr, hd, Lk, 1, Hkv), hd, Lk, G, Hkv), hd, Lk, H);
        }
        if (dbg_here) {
            dump(gf, ggml_cast(g, kr, GGML_TYPE_F32), "DBG_Kfull");
            dump(gf, ggml_cast(g, vr, GGML_TYPE_F32), "DBG_Vfull");
        }

        // 5. Attention and output projection.
        ggml_tensor * qp = ggml_permute(g, q, 0, 2, 1, 3);  // [hd, n_tok, H]
        ggml_tensor * att = core_attention::attend(g, qp, kr, vr, mask, scale, ctx->flash, Lk);
        if (dbg_here) dump(gf, att, "DBG_fa_out");
        att = ggml_reshape_2d(g, ggml_cont(g, att), hd * H, n_tok);
        if (dbg_here) dump(gf, att, "DBG_fa_reshaped");
        x = ggml_add(g, x, ggml_mul_mat(g, L.attn_o, att));
        core_sched_prof::section(x, "dec.1_self_attn");

        // 6. Cross-attention over the chunk's frames (no mask needed).
        hn = cohere_v2_rms(g, x, L.cross_norm, eps);
        ggml_tensor * cq = ggml_reshape_3d(g, ggml_mul_mat(g, L.cross_q, hn), hd, H, n_tok);
        // Unlike the self-attention norms, this one runs even without a weight: cohere_v2_rms then
        // still normalizes and leaves out only the scaling.
        cq = cohere_v2_rms(g, cq, L.cross_q_norm, eps);
        cq = ggml_permute(g, cq, 0, 2, 1, 3);  // [hd, n_tok, H]
        ggml_tensor * co;
        if (ctx->flash) {
            ggml_tensor * ck = ctx->cross_k[il], * cv = ctx->cross_v[il];
            if (ck->type != GGML_TYPE_F16) ck = ggml_cast(g, ck, GGML_TYPE_F16);
            if (cv->type != GGML_TYPE_F16) cv = ggml_cast(g, cv, GGML_TYPE_F16);
            // The flash operator takes the values as hd by T by H and returns its result with the
            // heads already before the tokens, so this branch needs no permute afterwards.
            co = ggml_flash_attn_ext(g, cq, ck, cv, nullptr, scale, 0.0f, 0.0f);
            ggml_prec_set_acc(co, GGML_PREC_F32);
        } else {
            ggml_tensor * s = ggml_mul_mat(g, ctx->cross_k[il], cq);  // [T, n_tok, H]
            ggml_prec_set_acc(s, GGML_PREC_F32);
            s = ggml_soft_max_ext(g, s, nullptr, scale, 0.0f);
            // Here the values must have the T frames as their first dimension to be multiplied
            // with the weights, so cross_v has to be stored in the layout that fits the ctx->flash
            // setting.
            co = ggml_mul_mat(g, ctx->cross_v[il], s);  // [hd, n_tok, H]
            co = ggml_permute(g, co, 0, 2, 1, 3);
        }
        co = ggml_reshape_2d(g, ggml_cont(g, co), hd * H, n_tok);
        x = ggml_add(g, x, ggml_mul_mat(g, L.cross_o, co));
        core_sched_prof::section(x, "dec.2_cross_attn");

        // 7. Feed-forward.
        x = ggml_add(g, x, cohere_v2_dec_ffn(g, L, cohere_v2_rms(g, x, L.ffn_norm, eps)));
        core_sched_prof::section(x, "dec.3_ffn");
    }
    // Only the last token's logits are wanted, so the other rows are dropped before the costly
    // product with the whole embedding. For n_tok = 3 the view starts two rows in.
    if (!all_logits && n_tok > 1) x = ggml_view_2d(g, x, x->ne[0], 1, x->nb[1], static_cast<size_t>(n_tok - 1) * x->nb[1]);
    return ggml_mul_mat(g, m.dec_emb, cohere_v2_rms(g, x, m.dec_out_norm, eps));
}

ggml_tensor * cohere_v2_build_step_graph(cohere_v2_context * ctx, ggml_context * g, ggml_cgraph * gf, int n_tok, int n_past,
                                         int Lk) {
    ggml_tensor * ids = cohere_v2_input(ggml_new_tensor_1d(g, GGML_TYPE_I32, n_tok), "ids");
    ggml_tensor * pos = cohere_v2_input(ggml_new_tensor_1d(g, GGML_TYPE_I32, n_tok), "pos");
    ggml_tensor * mask = nullptr;
    // A single token with the exact key length sees only rows that are already filled, itself
    // included, so it needs no mask. A fixed Lk can reach past the filled rows and needs one even
    // for one token.
    if (n_tok > 1 || Lk > 0) {
        mask = cohere_v2_input(ggml_new_tensor_2d(g, ctx->flash ? GGML_TYPE_F16 : GGML_TYPE_F32, Lk > 0 ? Lk : n_past + n_tok, n_tok), "mask");
    }
    ggml_tensor * logits = cohere_v2_decoder_stack(ctx, g, gf, ids, pos, mask, n_tok, n_past, Lk, false);
    ggml_set_name(logits, "logits");
    ggml_set_output(logits);
    ggml_build_forward_expand(gf, logits);
    return logits;
}

std::vector<float> cohere_v2_step_mask(int n_tok, int n_past, int Lk) {
    // For n_tok = 2, n_past = 3 and Lk = 6, row 0 is −∞ in columns 4 and 5 and row 1 in column 5
    // only.
    std::vector<float> mask(static_cast<size_t>(Lk) * n_tok, 0.0f);
    for (int j = 0; j < n_tok; ++j)
        for (int c = n_past + j + 1; c < Lk; ++c) mask[static_cast<size_t>(j) * Lk + c] = -std::numeric_limits<float>::infinity();
    return mask;
}

// Call it after the graph is allocated, since it writes into the tensors' memory. Lk must be the
// width the mask was built with, because the amount of data written follows from it; for a graph
// of exact key length that is n_past + n_tok, not 0.
void cohere_v2_step_inputs(ggml_cgraph * gf, const std::vector<int32_t> & tokens, int n_past, int Lk) {
    const int n_tok = static_cast<int>(tokens.size());
    ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "ids"), tokens.data(), 0, tokens.size() * sizeof(int32_t));
    std::vector<int32_t> pos(n_tok);
    for (int j = 0; j < n_tok; ++j) pos[j] = n_past + j;
    ggml_backend_tensor_set(ggml_graph_get_tensor(gf, "pos"), pos.data(), 0, pos.size() * sizeof(int32_t));
    ggml_tensor * mask = ggml_graph_get_tensor(gf, "mask");
    // A graph for one token at exact key length has no mask, and Lk is then unused.
    if (!mask) return;
    const std::vector<float> values = cohere_v2_step_mask(n_tok, n_past, Lk);
    if (mask->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> half(values.size());
        // Half precision has its own infinity, so −∞ survives the conversion and hidden columns
        // stay fully hidden.
        ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(values.size()));
        ggml_backend_tensor_set(mask, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(mask, values.data(), 0, values.size() * sizeof(float));
    }
}
