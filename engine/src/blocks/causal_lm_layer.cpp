// The causal language-model decoder layer in its five cache variants.
#include <cmath>

#include "blocks/causal_lm.h"
#include "blocks/graph_util.h"
#include "core/env.h"
#include "core/log.h"

namespace transcribe::causal_lm {

using blocks::matmul;
using blocks::weight_matmul;

namespace {

// Where a variant writes its new keys and values and what it attends.
struct KvPlan {
    // Copy writes one contiguous run of positions; Rows scatters T positions of a single sequence
    // to the indices in `rows`; RowsBatched does the same inside each of `n_seqs` sequences.
    enum Kind { Copy, Rows, RowsBatched } kind;
    size_t offset = 0;     // element offset of the first position written (Copy) or of the layer block
    int64_t n_attend = 0;  // positions attended per sequence
    int64_t n_seqs = 1;    // sequences (batched)
    ggml_tensor * rows = nullptr;
};

// Writes k or v [hd, kv, T, S] into the cache and returns the attended view
// [hd, n_attend, kv, S], built on the write so it runs after it.
ggml_tensor * store(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * cache_t, ggml_tensor * fresh,
                    const KvCache & cache, const KvPlan & plan, int64_t W, int64_t hd, int64_t kv) {
    // Plan offsets count elements while ggml views take bytes, so each offset and stride is
    // multiplied by this; that keeps the plans the same for F32 and F16 caches.
    const size_t el = ggml_element_size(cache_t);
    const int64_t T = fresh->ne[2], S = plan.n_seqs;
    ggml_tensor * written;
    if (plan.kind == KvPlan::Copy) {
        ggml_tensor * dst = ggml_view_1d(ctx, cache_t, T * W, plan.offset * el);
        written = ggml_cpy(ctx, fresh, dst);
    } else if (plan.kind == KvPlan::Rows) {
        // The view spans all n_ctx positions of the sequence, because `rows` holds position
        // indices relative to its start: row t of the reshaped input lands at position rows[t].
        ggml_tensor * dst = ggml_view_2d(ctx, cache_t, W, cache.n_ctx, W * el, plan.offset * el);
        written = ggml_set_rows(ctx, dst, ggml_reshape_2d(ctx, fresh, W, T), plan.rows);
    } else {
        ggml_tensor * dst =
            ggml_view_3d(ctx, cache_t, W, cache.n_ctx, S, W * el, (size_t) cache.n_ctx * W * el, plan.offset * el);
        written = ggml_set_rows(ctx, dst, ggml_reshape_3d(ctx, fresh, W, T, S), plan.rows);
    }
    ggml_build_forward_expand(gf, written);
    const size_t seq_stride = plan.kind == KvPlan::Copy ? (size_t) T * W * el : (size_t) cache.n_ctx * W * el;
    // Swapping the two middle strides reads the cache as [hd, position, KV head] without copying.
    // With hd=64, kv=4 and F16, the next position is 512 bytes away and the next head 128. Offset
    // 0 means that attention starts at the first position of the written view, which for the row
    // variants is position 0 of the sequence.
    return ggml_view_4d(ctx, written, hd, plan.n_attend, kv, S, W * el, hd * el, seq_stride, 0);
}

// Shared body of the variants: norm, projections, rotation, cache write, attention and residual
// add, then the gated feed-forward with its own residual. The callers differ only in the plan, the
// shapes of mask and positions, and `last_only`. They check the cache bounds first, since nothing
// here does.
ggml_tensor * build_layer(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & w, const BlockParams & p,
                    const KvCache & cache, const KvPlan & plan, int64_t T, ggml_tensor * mask, ggml_tensor * positions,
                    bool flash, bool last_only) {
    const int64_t hd = p.head_dim, H = p.n_heads, KV = p.n_kv_heads, W = hd * KV;
    const int64_t S = plan.n_seqs;
    // A zero or negative attn_scale selects the usual factor, for example 0.125 for hd=64.
    const float scale = p.attn_scale > 0.0f ? p.attn_scale : 1.0f / std::sqrt((float) hd);
    auto residual = [&](ggml_tensor * t) { return p.residual_scale == 1.0f ? t : ggml_scale(ctx, t, p.residual_scale); };

    ggml_tensor * h = ggml_mul(ctx, ggml_rms_norm(ctx, x, p.rms_eps), w.attn_norm_w);
    ggml_tensor * q = ggml_reshape_4d(ctx, weight_matmul(ctx, w.wq, h, p.q8), hd, H, T, S);
    ggml_tensor * k = ggml_reshape_4d(ctx, weight_matmul(ctx, w.wk, h, p.q8), hd, KV, T, S);
    ggml_tensor * v = ggml_reshape_4d(ctx, weight_matmul(ctx, w.wv, h, p.q8), hd, KV, T, S);
    // The reshape above put hd in the first dimension, so this norm works on each head separately;
    // it comes before the rotation.
    if (w.q_norm_w) q = ggml_mul(ctx, ggml_rms_norm(ctx, q, p.rms_eps), w.q_norm_w);
    if (w.k_norm_w) k = ggml_mul(ctx, ggml_rms_norm(ctx, k, p.rms_eps), w.k_norm_w);
    // Positions either per token ([T*S]) or shared by the sequences ([T]).
    auto rope = [&](ggml_tensor * t) {
        // ggml_rope_ext wants one position per entry of the third dimension. With T=5 and S=3, 15
        // positions need the sequences flattened into that dimension, while 5 positions leave them
        // in the fourth and serve every sequence.
        ggml_tensor * in = positions->ne[0] == T * S ? ggml_reshape_3d(ctx, t, t->ne[0], t->ne[1], T * S) : t;
        ggml_tensor * r = ggml_rope_ext(ctx, in, positions, nullptr, (int) hd, GGML_ROPE_TYPE_NEOX,
                                        p.rope_n_ctx_orig, p.rope_base, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        return ggml_reshape_4d(ctx, r, t->ne[0], t->ne[1], T, S);
    };
    q = rope(q);
    k = rope(k);

    // Keys are stored after rotation, so later steps read them back as they are. The positions
    // given when a token is written must therefore already be its final ones.
    ggml_tensor * Kc = store(ctx, gf, cache.k, k, cache, plan, W, hd, KV);
    ggml_tensor * Vc = store(ctx, gf, cache.v, v, cache, plan, W, hd, KV);

    ggml_tensor * att;
    ggml_tensor * Q = ggml_permute(ctx, q, 0, 2, 1, 3);  // [hd, T, H, S]
    if (flash) {
        att = ggml_flash_attn_ext(ctx, Q, Kc, Vc, mask, scale, 0.0f, 0.0f);  // [hd, H, T, S]
        ggml_prec_set_acc(att, GGML_PREC_F32);
    } else {
        // Query head h uses KV head h / (H / KV): the product broadcasts the
        // KV heads over consecutive query heads.
        ggml_tensor * K = ggml_cont(ctx, Kc);
        // Values are transposed because ggml's matrix product sums over the first dimension, which
        // must be the attended positions here.
        ggml_tensor * Vt = ggml_cont(ctx, ggml_permute(ctx, Vc, 1, 0, 2, 3));  // [n, hd, KV, S]
        ggml_tensor * sc = matmul(ctx, K, Q);                                  // [n, T, H, S]
        // The scores are scaled, the mask is added, and the softmax then runs over the n attended
        // positions.
        sc = ggml_soft_max_ext(ctx, sc, mask, scale, 0.0f);
        att = ggml_permute(ctx, matmul(ctx, Vt, sc), 0, 2, 1, 3);  // [hd, H, T, S]
        // The permuted result is not contiguous, and the reshape that joins the heads requires
        // that it is.
        att = ggml_cont(ctx, att);
    }
    att = ggml_reshape_3d(ctx, att, H * hd, T, S);
    ggml_tensor * r = ggml_add(ctx, residual(weight_matmul(ctx, w.wo, att, p.q8)), ggml_reshape_3d(ctx, x, x->ne[0], T, S));
    // Cutting here, after the attention, still leaves keys and values of all T positions in the
    // cache, while the feed-forward runs for one. The view takes only the first sequence, which
    // suffices because only block_prefill asks for this and it plans a single one.
    if (last_only) r = ggml_cont(ctx, ggml_view_2d(ctx, r, r->ne[0], 1, r->nb[1], (T - 1) * r->nb[1]));

    ggml_tensor * f = ggml_mul(ctx, ggml_rms_norm(ctx, r, p.rms_eps), w.ffn_norm_w);
    f = blocks::mul_opt(ctx, f, w.ffn_extra_w);
    // The first half of the product goes through SiLU and multiplies the second half, so gate_up_w
    // must hold the gate rows before the up rows; [2*ff] becomes [ff].
    ggml_tensor * s = ggml_swiglu(ctx, weight_matmul(ctx, w.gate_up_w, f, p.q8));
    ggml_tensor * out = ggml_add(ctx, r, residual(weight_matmul(ctx, w.down_w, s, p.q8)));
    // This output is [d, 1] and cannot take the shape of x, which has T positions.
    if (last_only) return out;
    return ggml_reshape(ctx, out, x);
}

// The sum is taken in 64 bits, so it cannot wrap. With n_ctx=1024, 1024 positions from 0 pass and
// 1025 fail. The cache records no layer count, so keeping `layer` below it is up to the caller.
bool check_span(const KvCache & cache, int32_t layer, int64_t first, int64_t count, const char * who) {
    if (!cache.k || count <= 0 || first < 0 || first + count > cache.n_ctx || layer < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm %s: %lld positions from %lld do not fit the cache (n_ctx=%d, layer=%d)", who,
            (long long) count, (long long) first, cache.n_ctx, layer);
        return false;
    }
    return true;
}

ggml_tensor * as_rows(ggml_context * ctx, ggml_tensor * rows, int64_t n0, int64_t n1) {
    return ggml_reshape_2d(ctx, rows, n0, n1);
}

// The batched paths: flash attention only (`no_flash` says so when it is off),
// and `n_attend` positions of each of the cache's sequences, one per batch
// row. On success `plan` places the layer's rows of all B sequences.
bool batched_plan(const KvCache & cache, const BlockParams & p, int32_t layer, int32_t n_attend, int32_t B, bool flash,
                  const char * who, const char * no_flash, KvPlan & plan) {
    if (!flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm %s: %s", who, no_flash);
        return false;
    }
    // B must equal the cache's sequence count because the offset below uses B as the number of
    // sequences per layer.
    if (!check_span(cache, layer, 0, n_attend, who) || B != cache.n_seq) {
        if (B != cache.n_seq) {
            log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm %s: batch %d != cache sequences %d", who, B, cache.n_seq);
        }
        return false;
    }
    const int64_t W = (int64_t) p.head_dim * p.n_kv_heads;
    plan.offset = (size_t) B * cache.n_ctx * layer * W;
    plan.n_attend = n_attend;
    plan.n_seqs = B;
    return true;
}

}  // namespace

ggml_tensor * block_prefill(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & w,
                            const BlockParams & p, const KvCache & cache, int32_t layer, int32_t T,
                            ggml_tensor * mask, ggml_tensor * positions, const BlockOpts & opts) {
    if (!check_span(cache, layer, 0, T, "block_prefill")) return nullptr;
    if (opts.seq < 0 || opts.seq >= opts.n_seq) {
        log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm block_prefill: sequence slot %d outside %d slots", opts.seq, opts.n_seq);
        return nullptr;
    }
    KvPlan plan{KvPlan::Copy};
    const int64_t W = (int64_t) p.head_dim * p.n_kv_heads;
    // Slots run sequence by sequence within a layer: seq=1, n_seq=4, layer=2 gives slot 9, and
    // each slot is n_ctx * W elements. The count comes from opts.n_seq, so it has to match the one
    // the cache was laid out with.
    plan.offset = (size_t) (opts.seq + (int64_t) opts.n_seq * layer) * cache.n_ctx * W;
    plan.n_attend = T;
    return build_layer(ctx, gf, x, w, p, cache, plan, T, mask, positions, opts.flags & kPrefillFlash,
                       opts.flags & kPrefillLastOnly);
}

ggml_tensor * block_step(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & w,
                         const BlockParams & p, const KvCache & cache, int32_t layer, int32_t n_kv, ggml_tensor * mask,
                         ggml_tensor * positions, ggml_tensor * rows, bool flash) {
    return block_step_n(ctx, gf, x, w, p, cache, layer, 1, n_kv, mask, positions, rows, flash);
}

ggml_tensor * block_step_n(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & w,
                           const BlockParams & p, const KvCache & cache, int32_t layer, int32_t T, int32_t n_kv,
                           ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * rows, bool flash) {
    // Only the attended length is checked. The values in `rows` are known when the graph runs, so
    // the caller must keep them below n_ctx, and cache.n_past is neither read nor advanced.
    if (!check_span(cache, layer, 0, n_kv, "block_step")) return nullptr;
    KvPlan plan{KvPlan::Rows};
    const int64_t W = (int64_t) p.head_dim * p.n_kv_heads;
    plan.offset = (size_t) cache.n_seq * layer * cache.n_ctx * W;
    plan.n_attend = n_kv;
    plan.rows = as_rows(ctx, rows, T, 1);
    return build_layer(ctx, gf, x, w, p, cache, plan, T, mask, positions, flash, false);
}

ggml_tensor * block_step_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & w,
                                 const BlockParams & p, const KvCache & cache, int32_t layer, int32_t n_kv, int32_t B,
                                 ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * rows, bool flash) {
    KvPlan plan{KvPlan::RowsBatched};
    if (!batched_plan(cache, p, layer, n_kv, B, flash, "block_step_batched", "non-flash path unsupported", plan)) {
        return nullptr;
    }
    plan.rows = as_rows(ctx, rows, 1, B);
    // Each sequence gets its own mask row in the fourth dimension; left in the second, the B rows
    // would be taken for query positions.
    if (mask) mask = ggml_reshape_4d(ctx, mask, mask->ne[0], 1, 1, B);
    return build_layer(ctx, gf, x, w, p, cache, plan, 1, mask, positions, true, false);
}

ggml_tensor * block_prefill_batched(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, const BlockView & w,
                                    const BlockParams & p, const KvCache & cache, int32_t layer, int32_t T, int32_t B,
                                    ggml_tensor * mask, ggml_tensor * positions, ggml_tensor * rows, bool flash) {
    KvPlan plan{KvPlan::RowsBatched};
    if (!batched_plan(cache, p, layer, T, B, flash, "block_prefill_batched", "non-flash unsupported", plan)) {
        return nullptr;
    }
    // T * B indices give each sequence its own rows; otherwise one list of T is shared by all of
    // them.
    plan.rows = ggml_nelements(rows) == (int64_t) T * B ? as_rows(ctx, rows, T, B) : as_rows(ctx, rows, T, 1);
    // A flat mask with T * B rows is split per sequence: T=8, B=4 turns 32 rows into 8 for each. A
    // mask with just T rows stays as it is and applies to every sequence.
    if (mask && ggml_n_dims(mask) <= 2 && B > 1 && mask->ne[1] == (int64_t) T * B) {
        mask = ggml_reshape_4d(ctx, mask, mask->ne[0], T, 1, B);
    }
    return build_layer(ctx, gf, x, w, p, cache, plan, T, mask, positions, true, false);
}

}  // namespace transcribe::causal_lm
