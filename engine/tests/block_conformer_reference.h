// Plain scalar pieces of the conformer block the block-attention CTC
// encoders share, computed in double precision from a block's own tensors:
// the half-step feed-forward modules, self-attention within blocks of frames
// with Shaw relative positions, and the convolution module with its batch
// norm folded here again, independently of the loader.
//
// A `Block` holds the tensors by these names: norm_attn_w/_b, attn_q,
// attn_kv, attn_out_w/_b, rel_pos_emb (attention) and norm_conv_w/_b, pw1_w/_b,
// dw_w, bn_w, bn_b, bn_mean, bn_var, pw2_w/_b (convolution module).
#pragma once

#include <algorithm>
#include <cmath>

#include "ggml.h"
#include "scalar_reference.h"

namespace engine_test {

// x += 0.5 (W2 silu(W1 LN(x) + b1) + b2), row by row.
inline void half_step_feed_forward(Frames & x, const ggml_tensor * nw, const ggml_tensor * nb, const ggml_tensor * w1,
                                   const ggml_tensor * b1, const ggml_tensor * w2, const ggml_tensor * b2) {
    const Vec NW = weights(nw), NB = weights(nb), W1 = weights(w1), B1 = weights(b1), W2 = weights(w2), B2 = weights(b2);
    for (Vec & r : x) {
        Vec h = affine(W1, B1, layer_norm(r, NW, NB));
        for (double & e : h) e = silu(e);
        const Vec o = affine(W2, B2, h);
        for (size_t c = 0; c < o.size(); ++c) r[c] += 0.5 * o[c];
    }
}

// Adds to x the attention of each frame over the `C` frames of its own block
// (`heads` heads of `dh` values), the keys shifted by the position table row
// P + clamp(i - j, -C, C); frames past the end are zeros after the norm and
// never attended to.
template <class Block>
void block_shaw_attention(Frames & x, const Block & b, int C, int P, int heads, int dh) {
    const int T = static_cast<int>(x.size()), A = heads * dh;
    const Vec nw = weights(b.norm_attn_w), nb = weights(b.norm_attn_b), qw = weights(b.attn_q), kvw = weights(b.attn_kv),
              ow = weights(b.attn_out_w), ob = weights(b.attn_out_b), rel = weights(b.rel_pos_emb);
    const int nblk = (T + C - 1) / C;
    Frames q(static_cast<size_t>(nblk * C), Vec(A, 0.0)), k = q, v = q;
    for (int t = 0; t < T; ++t) {
        const Vec h = layer_norm(x[t], nw, nb);
        q[t] = affine(qw, {}, h, A);
        const Vec kv = affine(kvw, {}, h, 2 * A);
        k[t].assign(kv.begin(), kv.begin() + A);
        v[t].assign(kv.begin() + A, kv.end());
    }
    for (int t = 0; t < T; ++t) {
        const int blk = t / C, i = t % C;
        Vec att(A, 0.0);
        for (int hd = 0; hd < heads; ++hd) {
            Vec s(C);
            for (int j = 0; j < C; ++j) {
                const int tk = blk * C + j;
                const int row = P + std::clamp(i - j, -C, C);
                double dot = 0;
                for (int c = 0; c < dh; ++c) dot += q[t][hd * dh + c] * (k[tk][hd * dh + c] + rel[c + dh * row]);
                s[j] = tk < T ? dot / std::sqrt(static_cast<double>(dh)) : -1e300;
            }
            softmax(s);
            for (int j = 0; j < C; ++j)
                for (int c = 0; c < dh; ++c) att[hd * dh + c] += s[j] * v[blk * C + j][hd * dh + c];
        }
        const Vec o = affine(ow, ob, att);
        for (size_t c = 0; c < o.size(); ++c) x[t][c] += o[c];
    }
}

// The convolution module's output (not yet added to x): pointwise to 2 Cc
// channels and a GLU, a depthwise convolution of `K` taps with SAME padding
// at `stride`, the batch norm, silu and pointwise back.
template <class Block>
Frames conv_module(const Frames & x, const Block & b, int K, int Cc, int stride) {
    const int T = static_cast<int>(x.size()), pad = (K - 1) / 2;
    const Vec nw = weights(b.norm_conv_w), nb = weights(b.norm_conv_b), p1 = weights(b.pw1_w), p1b = weights(b.pw1_b),
              dw = weights(b.dw_w), g = weights(b.bn_w), be = weights(b.bn_b), mu = weights(b.bn_mean),
              var = weights(b.bn_var), p2 = weights(b.pw2_w), p2b = weights(b.pw2_b);
    Frames glu(T, Vec(Cc));
    for (int t = 0; t < T; ++t) {
        const Vec h = affine(p1, p1b, layer_norm(x[t], nw, nb));
        for (int c = 0; c < Cc; ++c) glu[t][c] = h[c] / (1.0 + std::exp(-h[Cc + c]));
    }
    const int To = (T + 2 * pad - K) / stride + 1;
    Frames y(To);
    for (int t = 0; t < To; ++t) {
        Vec z(Cc);
        for (int c = 0; c < Cc; ++c) {
            double s = 0;
            for (int kk = 0; kk < K; ++kk) {
                const int f = stride * t + kk - pad;
                if (f >= 0 && f < T) s += dw[kk + K * c] * glu[f][c];
            }
            const double scale = g[c] / std::sqrt(var[c] + 1e-5);
            z[c] = silu(s * scale + be[c] - mu[c] * scale);
        }
        y[t] = affine(p2, p2b, z);
    }
    return y;
}

}  // namespace engine_test
