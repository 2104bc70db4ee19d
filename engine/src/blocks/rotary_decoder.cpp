/*
 * Builds ggml graph nodes for a decoder layer; the numbers are computed when the graph runs. The
 * attention step projects one row per item, rotates queries and keys through partial_rope, writes
 * keys and values into the cache, then attends over that cache and adds its input back. The
 * feed-forward is separate and adds no residual.
 */
#include "blocks/rotary_decoder.h"

#include "blocks/heads_attention.h"

namespace transcribe::blocks {

ggml_tensor * partial_rope(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos, int32_t r, float theta) {
    // A rotation turns a pair of values, so fewer than two leave nothing to turn.
    if (r < 2) return x;
    return ggml_rope_ext(ctx, x, pos, nullptr, r, 0, 0, theta, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

ggml_tensor * swapped_swiglu_ffn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * fc1, ggml_tensor * fc1_b,
                                 ggml_tensor * fc2, ggml_tensor * fc2_b) {
    ggml_tensor * u = ggml_mul_mat(ctx, fc1, x);  // [2F, n]
    if (fc1_b) u = ggml_add(ctx, u, fc1_b);
    ggml_tensor * y = ggml_mul_mat(ctx, fc2, ggml_swiglu_swapped(ctx, u));
    if (fc2_b) y = ggml_add(ctx, y, fc2_b);
    return y;
}

ggml_tensor * slot_self_attention_step(ggml_context * ctx, ggml_cgraph * gf, ggml_tensor * x, ggml_tensor * a,
                                       const SlotSelfAttention & p, ggml_tensor * pos, ggml_tensor * kv_idx,
                                       ggml_tensor * mask, int64_t span, bool one_query) {
    const int64_t B = x->ne[1];
    const int64_t d = int64_t(p.hd) * p.H;
    const size_t es = ggml_element_size(p.cache_k);
    // 1. Projections, rotary positions on queries and keys.
    ggml_tensor * q = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, p.q_w, a), p.hd, p.H, B);
    ggml_tensor * k = ggml_reshape_3d(ctx, ggml_mul_mat(ctx, p.k_w, a), p.hd, p.H, B);
    ggml_tensor * v = ggml_mul_mat(ctx, p.v_w, a);
    // With one row per item, B lies on the axis along which rope reads positions, so each item
    // turns by its own entry of pos.
    q = partial_rope(ctx, q, pos, p.rotary, p.theta);
    k = partial_rope(ctx, k, pos, p.rotary, p.theta);
    // 2. The new rows into each item's slot of this layer.
    const size_t slab = static_cast<size_t>(p.capacity) * d * es;
    // Each layer takes B slabs: layer 2 with B = 3 starts 6 slabs in. The sizes serve both caches,
    // so cache_v needs the element size of cache_k.
    const size_t off = static_cast<size_t>(p.layer) * static_cast<size_t>(B) * slab;
    ggml_tensor * rows_k = ggml_view_3d(ctx, p.cache_k, d, p.capacity, B, d * es, slab, off);
    ggml_tensor * rows_v = ggml_view_3d(ctx, p.cache_v, d, p.capacity, B, d * es, slab, off);
    // The attention below takes the cache tensors, not these results, so no graph edge orders the
    // read after the write; expanding here does.
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, rows_k, ggml_reshape_3d(ctx, k, d, 1, B), kv_idx));
    ggml_build_forward_expand(gf, ggml_set_rows(ctx, rows_v, ggml_reshape_3d(ctx, v, d, 1, B), kv_idx));
    // 3. Attention over the slot's first span rows, then the output product.
    ggml_tensor * K = cache_heads(ctx, p.cache_k, p.hd, p.H, span, p.capacity, B, p.layer);
    ggml_tensor * V = cache_heads(ctx, p.cache_v, p.hd, p.H, span, p.capacity, B, p.layer);
    ggml_tensor * q4 = ggml_permute(ctx, ggml_reshape_4d(ctx, q, p.hd, p.H, 1, B), 0, 2, 1, 3);  // [hd, 1, H, B]
    ggml_tensor * att = attend_padded_heads(ctx, q4, K, V, mask, p.hd, p.hd_pad, true, one_query);  // [d, 1, B]
    return ggml_add(ctx, x, ggml_mul_mat(ctx, p.out_w, ggml_reshape_2d(ctx, att, d, B)));
}

}  // namespace transcribe::blocks
