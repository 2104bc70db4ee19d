// Relative-position multi-head self-attention of the conformer layer: full,
// banded, masked, cached (rectangular) and windowed forms, with or without
// flash attention.
#include <cmath>
#include <cstdio>
#include <vector>

#include "blocks/conformer.h"
#include "blocks/graph_util.h"
#include "blocks/rel_pos_cpu.h"

namespace transcribe::conformer {

using blocks::linear;
using blocks::matmul;

namespace {

struct Geometry {
    int64_t d, heads, dh, Tq, Tkv, B, n_pos;
    float scale;
};

// Entry (key j, query i) of the result is bd[Tq - 1 - i + j, i]: a strided
// view over the position scores, no copy.
// The output projection, landing on `residual` when one is given.
ggml_tensor * project_out(ggml_context * ctx, const BlockView & w, ggml_tensor * out, ggml_tensor * residual) {
    return residual ? blocks::linear_residual(ctx, w.out_w, out, w.out_b, residual) : linear(ctx, w.out_w, out, w.out_b);
}

ggml_tensor * shifted_view(ggml_context * ctx, ggml_tensor * bd, int64_t Tkv, int64_t Tq) {
    const size_t el = ggml_element_size(bd);
    const size_t row = Tq == 1 ? Tkv * el : bd->nb[1] - el;
    return ggml_view_4d(ctx, bd, Tkv, Tq, bd->ne[2], bd->ne[3], row, bd->nb[2], bd->nb[3], (Tq - 1) * el);
}

// Limits the position axis of bd [n_pos, Tq, ...] to the band: -inf columns
// before and after (or columns dropped) so it spans 2 * Tq - 1 offsets.
ggml_tensor * apply_band(ggml_context * ctx, ggml_tensor * bd, int64_t Tq, int left, int right) {
    const int64_t wl = Tq - 1 - left, wr = Tq - 1 - right;
    if (wl < 0) {
        bd = ggml_view_4d(ctx, bd, bd->ne[0] + wl, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2], bd->nb[3],
                          (size_t) (-wl) * ggml_element_size(bd));
    }
    if (wr < 0) {
        bd = ggml_view_4d(ctx, bd, bd->ne[0] + wr, bd->ne[1], bd->ne[2], bd->ne[3], bd->nb[1], bd->nb[2], bd->nb[3],
                          0);
    }
    if (wl > 0) {
        ggml_tensor * pad = blocks::filled_like(ctx, bd, wl, bd->ne[1], bd->ne[2], bd->ne[3], -INFINITY);
        bd = ggml_concat(ctx, pad, bd, 0);
    }
    if (wr > 0) {
        ggml_tensor * pad = blocks::filled_like(ctx, bd, wr, bd->ne[1], bd->ne[2], bd->ne[3], -INFINITY);
        bd = ggml_concat(ctx, bd, pad, 0);
    }
    return bd;
}

// Attention over heads: Q, K, V [dh, T, heads, B'] -> [dh, heads, Tq, B'].
ggml_tensor * attend(ggml_context * ctx, ggml_tensor * Q, ggml_tensor * K, ggml_tensor * V, ggml_tensor * pos_scores,
                     float scale) {
    ggml_tensor * s = ggml_add(ctx, matmul(ctx, K, Q), pos_scores);
    ggml_tensor * probs = ggml_soft_max_ext(ctx, s, nullptr, scale, 0.0f);
    ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, V, 1, 0, 2, 3));
    ggml_tensor * out = matmul(ctx, vt, probs);  // [dh, Tq, heads, B']
    return ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
}

ggml_tensor * flash(ggml_context * ctx, ggml_tensor * Q, ggml_tensor * K, ggml_tensor * V, ggml_tensor * mask,
                    float scale) {
    ggml_tensor * out = ggml_flash_attn_ext(ctx, Q, K, V, mask, scale, 0.0f, 0.0f);
    ggml_prec_set_acc(out, GGML_PREC_F32);
    return out;  // [dh, heads, Tq, B']
}

// Queries viewed [dh, heads, T, B], padded by E frames and cut into R chunks of
// N frames: [dh, N, heads, B*R].
ggml_tensor * query_chunks(ggml_context * ctx, ggml_tensor * q4, int64_t E, int64_t N, int64_t BR) {
    ggml_tensor * t = E > 0 ? ggml_pad_ext(ctx, q4, 0, 0, 0, 0, 0, (int) E, 0, 0) : q4;
    t = ggml_reshape_4d(ctx, t, q4->ne[0], q4->ne[1], N, BR);
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
}

// Keys or values [dh, heads, T, B] cut into R overlapping windows of P frames
// (stride N, left padding lp): [dh, P, heads, B*R]. Null when im2col yields
// fewer than R windows.
ggml_tensor * kv_windows(ggml_context * ctx, ggml_tensor * t4, int64_t E, int64_t N, int64_t P, int64_t R, int lp,
                         ggml_type type) {
    const int64_t dh = t4->ne[0], heads = t4->ne[1], B = t4->ne[3];
    ggml_tensor * t = E > 0 ? ggml_pad_ext(ctx, t4, 0, 0, 0, 0, 0, (int) E, 0, 0) : t4;
    t = ggml_cont(ctx, ggml_permute(ctx, t, 1, 2, 0, 3));  // [T + E, dh, heads, B]
    t = ggml_reshape_3d(ctx, t, t->ne[0], dh, heads * B);
    ggml_tensor * shape = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, P, dh);  // only its shape is read
    ggml_tensor * cols = ggml_im2col(ctx, shape, t, (int) N, 0, lp, 0, 1, 0, false, type);  // [dh*P, OW, heads*B]
    if (cols->ne[1] < R) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: im2col produced too few chunk windows\n");
        return nullptr;
    }
    ggml_tensor * w = ggml_view_4d(ctx, cols, dh * P, R, heads, B, cols->nb[1], cols->nb[2], cols->nb[2] * heads, 0);
    w = ggml_cont(ctx, ggml_permute(ctx, w, 0, 2, 1, 3));  // [dh*P, heads, R, B]
    w = ggml_reshape_4d(ctx, w, P, dh, heads, R * B);
    return ggml_cont(ctx, ggml_permute(ctx, w, 1, 0, 2, 3));  // [dh, P, heads, B*R]
}

ggml_tensor * windowed(ggml_context * ctx, const Geometry & g, ggml_tensor * qu4, ggml_tensor * qv4, ggml_tensor * k,
                       ggml_tensor * v, ggml_tensor * P, const BlockView & w, const BlockParams & p, bool square,
                       ggml_tensor * residual) {
    const int64_t T = g.Tq, B = g.B, N = p.chunk_size, W = p.chunk_window;
    const int64_t R = (T + N - 1) / N, E = N * R - T;
    ggml_tensor * cm = p.chunk_mask;
    const bool ok = W > 0 && square && R > 0 && p.chunk_left_pad >= 0 && N + W == g.n_pos + 1 && cm &&
                    cm->ne[0] == W && cm->ne[1] == N && cm->ne[3] == B * R;
    if (!ok) {
        std::fprintf(stderr,
                     "conformer rel_pos_mhsa: invalid windowed attention geometry (T=%lld B=%lld C=%lld W=%lld "
                     "N=%lld pos=%lld)\n",
                     (long long) T, (long long) B, (long long) N, (long long) W, (long long) R, (long long) g.n_pos);
        return nullptr;
    }
    const ggml_type kv_cast = blocks::resolve_kv_cast(p.flash_kv_type, w.k_w);
    const ggml_type col_type = p.use_flash && kv_cast == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;

    ggml_tensor * Qu = query_chunks(ctx, qu4, E, N, B * R);
    ggml_tensor * Qv = query_chunks(ctx, qv4, E, N, B * R);
    ggml_tensor * Kw = kv_windows(ctx, ggml_reshape_4d(ctx, k, g.dh, g.heads, T, B), E, N, W, R, p.chunk_left_pad,
                                  col_type);
    ggml_tensor * Vw = kv_windows(ctx, ggml_reshape_4d(ctx, v, g.dh, g.heads, T, B), E, N, W, R, p.chunk_left_pad,
                                  col_type);
    if (!Kw || !Vw) return nullptr;

    ggml_tensor * pos = shifted_view(ctx, matmul(ctx, P, Qv), W, N);  // [W, N, heads, B*R]
    ggml_tensor * out;
    if (p.use_flash) {
        ggml_tensor * mask = ggml_cast(ctx, ggml_scale(ctx, ggml_add(ctx, pos, cm), g.scale), GGML_TYPE_F16);
        out = flash(ctx, Qu, Kw, Vw, mask, g.scale);
    } else {
        out = attend(ctx, Qu, Kw, Vw, ggml_add(ctx, pos, cm), g.scale);
    }
    out = ggml_reshape_3d(ctx, out, g.d, N * R, B);
    if (E > 0) out = ggml_cont(ctx, ggml_view_3d(ctx, out, g.d, T, B, out->nb[1], out->nb[2], 0));
    return project_out(ctx, w, out, residual);
}

}  // namespace

ggml_tensor * rel_pos_mhsa(ggml_context * ctx, ggml_tensor * x_kv, ggml_tensor * pos, const BlockView & w,
                           const BlockParams & p, ggml_tensor * x_q, ggml_tensor * K, ggml_tensor * V,
                           ggml_tensor * residual) {
    const bool given_kv = K && V;
    const bool square = !given_kv && (!x_q || x_q == x_kv);
    if (!x_q) x_q = x_kv;

    Geometry g{};
    g.d = p.d_model > 0 ? p.d_model : w.q_w->ne[1];
    g.heads = p.n_heads;
    g.dh = g.d / g.heads;
    g.Tq = x_q->ne[1];
    g.B = x_q->ne[2];
    g.Tkv = given_kv ? K->ne[1] : x_kv->ne[1];
    g.n_pos = p.pos_proj ? p.pos_proj->ne[1] : pos->ne[1];
    g.scale = 1.0f / std::sqrt((float) g.dh);

    if (!square && g.n_pos != g.Tq + g.Tkv - 1) {
        std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                     (long long) g.n_pos, (long long) (g.Tq + g.Tkv - 1));
        return nullptr;
    }

    ggml_tensor * q = linear(ctx, w.q_w, x_q, w.q_b);
    ggml_tensor * k = given_kv ? K : linear(ctx, w.k_w, x_kv, w.k_b);
    ggml_tensor * v = given_kv ? V : linear(ctx, w.v_w, x_kv, w.v_b);

    const bool banded = p.att_style != AttStyle::ChunkMask && p.att_left >= 0 && p.att_right >= 0;
    if (p.channel_last && square && p.chunk_size <= 0 && !banded && p.att_style != AttStyle::ChunkMask &&
        g.n_pos == 2 * g.Tq - 1) {
        // One CPU node for all heads; positions read in place, head h at column h * dh.
        ggml_tensor * positions;
        if (p.pos_proj) {
            positions = ggml_reshape_3d(ctx, p.pos_proj, g.dh, g.n_pos, g.heads);
        } else {
            ggml_tensor * pp = matmul(ctx, w.pos_w, pos);  // [d, n_pos]
            positions = ggml_view_3d(ctx, pp, g.dh, g.n_pos, g.heads, pp->nb[1], g.dh * ggml_element_size(pp), 0);
        }
        ggml_tensor * out = channel_last::rel_pos_attention(ctx, q, k, v, positions, w.pos_bias_u, w.pos_bias_v,
                                                            p.att_mask, g.scale);
        if (out) return project_out(ctx, w, out, residual);
    }

    ggml_tensor * q4 = ggml_reshape_4d(ctx, q, g.dh, g.heads, g.Tq, g.B);
    ggml_tensor * qu4 = ggml_add(ctx, q4, w.pos_bias_u);
    ggml_tensor * qv4 = ggml_add(ctx, q4, w.pos_bias_v);

    ggml_tensor * P;
    if (p.pos_proj) {
        P = ggml_reshape_4d(ctx, p.pos_proj, g.dh, g.n_pos, g.heads, 1);
    } else {
        ggml_tensor * pp = matmul(ctx, w.pos_w, pos);  // [d, n_pos]
        P = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, pp, g.dh, g.heads, g.n_pos, 1), 0, 2, 1, 3));
    }

    if (p.chunk_size > 0) return windowed(ctx, g, qu4, qv4, k, v, P, w, p, square, residual);

    ggml_tensor * Q = ggml_permute(ctx, qu4, 0, 2, 1, 3);                  // [dh, Tq, heads, B]
    ggml_tensor * Qv = ggml_cont(ctx, ggml_permute(ctx, qv4, 0, 2, 1, 3));  // [dh, Tq, heads, B]
    ggml_tensor * K4 = ggml_permute(ctx, ggml_reshape_4d(ctx, k, g.dh, g.heads, g.Tkv, g.B), 0, 2, 1, 3);
    ggml_tensor * V4 = ggml_permute(ctx, ggml_reshape_4d(ctx, v, g.dh, g.heads, g.Tkv, g.B), 0, 2, 1, 3);

    const bool use_flash = p.use_flash && square;
    const bool band = p.att_style != AttStyle::ChunkMask && p.att_left >= 0 && p.att_right >= 0;
    const bool full = !use_flash || band || p.att_mask || p.att_style == AttStyle::ChunkMask;

    ggml_tensor * pos_scores;  // [Tkv, Tq, heads, B]: F32 without flash, scaled F16 with
    if (full) {
        ggml_tensor * bd = matmul(ctx, P, Qv);  // [n_pos, Tq, heads, B]
        if (band) bd = apply_band(ctx, bd, g.Tq, p.att_left, p.att_right);
        pos_scores = shifted_view(ctx, bd, g.Tkv, g.Tq);
        if (use_flash) pos_scores = ggml_cont(ctx, pos_scores);
        if (p.att_style == AttStyle::ChunkMask && p.chunk_mask) pos_scores = ggml_add(ctx, pos_scores, p.chunk_mask);
        if (p.att_mask) pos_scores = ggml_add(ctx, pos_scores, p.att_mask);
        if (use_flash) pos_scores = ggml_cast(ctx, ggml_scale(ctx, pos_scores, g.scale), GGML_TYPE_F16);
    } else {
        // Flash without masks: the position mask is built head by head.
        pos_scores = nullptr;
        for (int64_t h = 0; h < g.heads; ++h) {
            ggml_tensor * ph = ggml_view_4d(ctx, P, g.dh, g.n_pos, 1, 1, P->nb[1], P->nb[2], P->nb[3], h * P->nb[2]);
            ggml_tensor * qh =
                ggml_view_4d(ctx, Qv, g.dh, g.Tq, 1, g.B, Qv->nb[1], Qv->nb[2], Qv->nb[3], h * Qv->nb[2]);
            ggml_tensor * sh = ggml_cont(ctx, shifted_view(ctx, matmul(ctx, ph, qh), g.Tkv, g.Tq));
            sh = ggml_cast(ctx, ggml_scale(ctx, sh, g.scale), GGML_TYPE_F16);
            pos_scores = pos_scores ? ggml_concat(ctx, pos_scores, sh, 2) : sh;
        }
    }

    ggml_tensor * out;
    if (use_flash) {
        const ggml_type kv_cast = blocks::resolve_kv_cast(p.flash_kv_type, w.k_w);
        ggml_tensor * Kf = kv_cast != GGML_TYPE_COUNT ? ggml_cast(ctx, K4, kv_cast) : K4;
        ggml_tensor * Vf = kv_cast != GGML_TYPE_COUNT ? ggml_cast(ctx, V4, kv_cast) : V4;
        out = flash(ctx, Q, Kf, Vf, pos_scores, g.scale);
    } else {
        out = attend(ctx, Q, K4, V4, pos_scores, g.scale);
    }
    out = ggml_reshape_3d(ctx, out, g.d, g.Tq, g.B);
    return project_out(ctx, w, out, residual);
}

}  // namespace transcribe::conformer
