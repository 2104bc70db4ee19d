/*
 * Builds self-attention confined to blocks of C frames, with relative positions taken from an
 * embedding table. The input is normalised, padded to whole blocks and folded so that blocks act
 * as batch items; content and position scores are then summed, masked and applied to the values.
 * The blocks are finally unfolded and the padding cut off. The result is the projected attention
 * alone, without the input added back.
 */
#include "blocks/shaw_attention.h"

#include <cmath>

#include "blocks/conv.h"
#include "blocks/graph_util.h"
#include "core/env.h"
#include "core/log.h"

namespace transcribe::granite_conformer {

using blocks::matmul;

ggml_tensor * shaw_block_attn(ggml_context * ctx, ggml_tensor * x, ggml_tensor * zero_pad, ggml_tensor * dist_index,
                              ggml_tensor * block_mask, const ShawAttnWeights & w, int32_t n_heads, int32_t d_head,
                              int32_t C, int32_t n_blocks, int32_t T_enc, float eps, ggml_tensor * dist_rows) {
    const int64_t B = x->ne[2], inner = (int64_t) n_heads * d_head, T_pad = (int64_t) C * n_blocks;
    const int64_t NB = (int64_t) n_blocks * B;
    if (T_enc > T_pad || x->ne[1] != T_enc || C <= 0 || n_blocks <= 0) {
        transcribe::log_msg(TRANSCRIBE_LOG_ERROR,
                    "granite_conformer::shaw_block_attn: %lld frames do not fit %d blocks of %d (T_enc=%d)",
                    (long long) x->ne[1], (int) n_blocks, (int) C, (int) T_enc);
        return nullptr;
    }

    ggml_tensor * h = blocks::add_opt(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w.norm_w), w.norm_b);
    // With C = 200, three blocks and T_enc = 450, zero_pad must supply 150 frames. It joins after
    // the norm, which therefore never sees it.
    if (T_enc < T_pad) {
        if (!zero_pad) {
            transcribe::log_msg(TRANSCRIBE_LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
            return nullptr;
        }
        h = ggml_concat(ctx, h, zero_pad, 1);
    }

    ggml_tensor * q = matmul(ctx, w.shaw_q_w, h);
    ggml_tensor * kv = matmul(ctx, w.shaw_kv_w, h);  // [2*inner, T_pad, B]
    ggml_tensor * k = ggml_cont(ctx, ggml_view_3d(ctx, kv, inner, T_pad, B, kv->nb[1], kv->nb[2], 0));
    ggml_tensor * v =
        ggml_cont(ctx, ggml_view_3d(ctx, kv, inner, T_pad, B, kv->nb[1], kv->nb[2], inner * ggml_element_size(kv)));

    auto blockwise = [&](ggml_tensor * t) {
        // Frames lie in order within an item and items follow one another, so a plain reshape cuts
        // the blocks: with n_blocks = 3, item 1 starts at block 3.
        t = ggml_reshape_4d(ctx, t, d_head, n_heads, C, NB);
        return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));  // [d_head, C, heads, blocks]
    };
    ggml_tensor * Q = blockwise(q);
    ggml_tensor * K = blockwise(k);
    ggml_tensor * V = blockwise(v);

    ggml_tensor * content = matmul(ctx, K, Q);  // [C key, C query, heads, blocks]
    ggml_tensor * pos;
    // This path multiplies the queries by each listed table row once and lets the shift line
    // offsets up with keys; the view keeps the first C keys. The other path gathers a vector for
    // every key and query pair.
    if (dist_rows) {
        ggml_tensor * R = ggml_get_rows(ctx, w.rel_emb, dist_rows);  // [d_head, n_rows]
        ggml_tensor * shifted = conformer::rel_shift(ctx, matmul(ctx, R, Q));
        pos = ggml_view_4d(ctx, shifted, C, C, n_heads, NB, shifted->nb[1], shifted->nb[2], shifted->nb[3], 0);
    } else {
        ggml_tensor * E = ggml_get_rows(ctx, w.rel_emb, dist_index);  // [d_head, C*C]
        E = ggml_reshape_3d(ctx, E, d_head, C, C);                     // [d_head, key, query]
        // Moving the query axis third matches it with that of E, so each query meets its own C key
        // vectors, shared by all heads and blocks.
        ggml_tensor * Qp = ggml_permute(ctx, Q, 0, 2, 1, 3);           // [d_head, heads, C, blocks]
        ggml_tensor * P = matmul(ctx, E, Qp);                          // [key, heads, query, blocks]
        pos = ggml_cont(ctx, ggml_permute(ctx, P, 0, 2, 1, 3));
    }

    ggml_tensor * scores = ggml_scale(ctx, ggml_add(ctx, content, pos), 1.0f / std::sqrt((float) d_head));
    // The mask is added after scaling, so its values count in full. It holds one C x C square per
    // block, shared by the heads.
    scores = ggml_add(ctx, scores, ggml_reshape_4d(ctx, block_mask, C, C, 1, NB));
    ggml_tensor * probs = ggml_soft_max(ctx, scores);

    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, V, 1, 0, 2, 3));
    ggml_tensor * out = ggml_cont(ctx, ggml_permute(ctx, matmul(ctx, vt, probs), 0, 2, 1, 3));
    out = ggml_reshape_3d(ctx, out, inner, T_pad, B);
    // The padding frames sit at the end, so keeping the first T_enc restores the input length.
    if (T_enc < T_pad) out = ggml_cont(ctx, ggml_view_3d(ctx, out, inner, T_enc, B, out->nb[1], out->nb[2], 0));
    return blocks::linear(ctx, w.shaw_out_w, out, w.shaw_out_b);
}

}  // namespace transcribe::granite_conformer
