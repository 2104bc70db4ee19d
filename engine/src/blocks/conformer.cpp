/*
 * Builds the ggml graph nodes of one conformer layer: half-weighted feed-forward, self-attention,
 * convolution, second feed-forward and a closing norm. Each stage normalises its input but takes
 * the unnormalised activations as its residual, so x1 to x4 form the chain from stage to stage.
 * Nothing is computed here; tensors are only described, and the values appear when the graph runs.
 * For streaming, the attention and convolution caches are joined in front of the fresh frames, and
 * their next contents are written by copies expanded into the caller's graph.
 */
#include "blocks/conformer.h"

#include "blocks/glu_depthwise.h"
#include "blocks/graph_util.h"
#include "products/registry.h"

namespace transcribe::conformer {

using blocks::add_opt;
using blocks::linear;
using blocks::matmul;

namespace {

void report(const BlockObserver * obs, const char * stage, ggml_tensor * t) {
    if (obs && obs->callback) obs->callback(obs->user_data, stage, t);
}

// The last L frames of concat(cache, fresh) along time, copied into `out`
// and expanded into the graph when both are set. Returns the concatenation.
ggml_tensor * extend_cache(ggml_context * ctx, ggml_tensor * cache, ggml_tensor * fresh, ggml_tensor * out,
                           ggml_cgraph * graph) {
    // ggml_concat needs both operands of one type, so the cache follows the fresh frames.
    if (cache->type != fresh->type) cache = ggml_cast(ctx, cache, fresh->type);
    ggml_tensor * cat = ggml_concat(ctx, cache, fresh, 1);
    if (out && graph) {
        const int64_t L = cache->ne[1];
        // With L = 70 and 10 fresh frames, cat has 80 and the view starts at frame 10, so the
        // cache keeps its length however many frames arrive.
        ggml_tensor * tail = ggml_view_2d(ctx, cat, cat->ne[0], L, cat->nb[1], (cat->ne[1] - L) * cat->nb[1]);
        // No later node depends on this copy, so without the explicit expand it would never be
        // part of the graph.
        ggml_build_forward_expand(graph, ggml_cpy(ctx, tail, out));
    }
    return cat;
}

// First half of the channels on axis `axis` times the sigmoid of the second.
ggml_tensor * glu(ggml_context * ctx, ggml_tensor * x, int axis) {
    int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
    ne[axis] /= 2;
    // Byte offset of the second half: for 1024 F32 channels on axis 0, 512 * 4 = 2048. Both views
    // keep the strides of x, so no data is copied.
    const size_t off = ne[axis] * x->nb[axis];
    ggml_tensor * a = ggml_view_4d(ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3], 0);
    ggml_tensor * b = ggml_view_4d(ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3], off);
    return ggml_mul(ctx, a, ggml_sigmoid(ctx, b));
}

}  // namespace

ggml_tensor * named(ggml_tensor * t, const char * name) {
    // Null passes through, so optional tensors can be wrapped without a check.
    if (t) ggml_set_name(t, name);
    return t;
}

ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * weight, ggml_tensor * bias) {
    // ggml_norm normalises along axis 0, so the channels must be innermost in x.
    ggml_tensor * y = ggml_norm(ctx, x, 1e-5f);
    y = blocks::mul_opt(ctx, y, weight);
    return add_opt(ctx, y, bias);
}

ggml_tensor * macaron_ff_residual(ggml_context * ctx, ggml_tensor * x, ggml_tensor * norm_w, ggml_tensor * norm_b,
                                  ggml_tensor * w1, ggml_tensor * b1, ggml_tensor * w2, ggml_tensor * b2) {
    ggml_tensor * h = layer_norm(ctx, x, norm_w, norm_b);
    h = blocks::linear_silu(ctx, w1, h, b1);
    // The residual is x from before the norm, and the branch is weighted by one half.
    return blocks::linear_residual(ctx, w2, h, b2, x, 0.5f);
}

ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const BlockView & w, const BlockParams & p,
                          ggml_tensor * residual) {
    auto second = [&](ggml_tensor * y) {  // the second pointwise product on [d, T', B] rows
        ggml_tensor * pw2 = ggml_reshape_2d(ctx, w.pw2_w, x->ne[0], x->ne[0]);
        return residual ? blocks::linear_residual(ctx, pw2, y, w.pw2_b, residual) : linear(ctx, pw2, y, w.pw2_b);
    };
    const int64_t d = x->ne[0], T = x->ne[1], B = x->ne[2];
    const int k = p.conv_kernel;
    // A packed kernel's stored bytes are gone: it can only be a product
    // (either kernel may be packed alone, their types being their own).
    const bool matrix =
        B > 1 || p.pointwise_matmul || products::is_packed(w.pw1_w) || products::is_packed(w.pw2_w);

    int pl = p.conv_pad_left, pr = p.conv_pad_right;
    // One negative value replaces both paddings. For k = 9 this gives 4 and 4, which keeps T'
    // equal to T.
    if (pl < 0 || pr < 0) pl = pr = (k - 1) / 2;

    // 1. First pointwise convolution to 2d channels and GLU, into [T, d, B].
    ggml_tensor * h;
    if (matrix) {
        h = linear(ctx, ggml_reshape_2d(ctx, w.pw1_w, d, 2 * d), x, w.pw1_b);  // [2d, T, B]
        if (p.channel_last && !p.conv_cache) {
            // Steps 1 to 6 in one node on frames of channels, then the second product.
            const bool bn = p.conv_norm != ConvNorm::LayerNorm;
            // A null result means the single node was not built; h is still [2d, T, B] then, and
            // the separate steps below take over.
            ggml_tensor * y = channel_last::glu_depthwise(ctx, h, w.dw_w, k, pl, pr, p.conv_time_mask, w.dw_b,
                                                          bn ? w.bn_scale : nullptr, bn ? w.bn_shift : nullptr);
            if (y) {
                // With LayerNorm the node gets no scale or shift, and the norm and SiLU are
                // applied here, where the channels are already innermost.
                if (!bn) y = ggml_silu(ctx, layer_norm(ctx, y, w.conv_ln_w, w.conv_ln_b));
                return second(y);
            }
        }
        h = ggml_permute(ctx, glu(ctx, h, 0), 1, 0, 2, 3);  // [T, d, B]
    } else {
        ggml_tensor * xt = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, d, T)));  // [T, d]
        h = conv_1d_f32(ctx, ggml_reshape_3d(ctx, w.pw1_w, 1, d, 2 * d), ggml_reshape_3d(ctx, xt, T, d, 1), 1, 0, 1);
        if (w.pw1_b) h = ggml_add(ctx, h, ggml_reshape_2d(ctx, w.pw1_b, 1, 2 * d));
        h = glu(ctx, h, 1);  // [T, d, 1]
    }
    // 2. Contiguous, padded frames zeroed.
    h = ggml_cont(ctx, h);
    // Masking comes before the depthwise kernel, which would otherwise mix padded frames into
    // their valid neighbours.
    if (p.conv_time_mask) h = ggml_mul(ctx, h, p.conv_time_mask);

    // 3. Padding: symmetric inside the convolution, asymmetric (or from the
    //    cache) by explicit frames.
    int conv_pad = 0;
    if (pl != pr) {
        if (p.conv_cache && pl > 0) {
            ggml_tensor * cache = p.conv_cache;
            if (cache->type != h->type) cache = ggml_cast(ctx, cache, h->type);
            cache = ggml_reshape_3d(ctx, cache, cache->ne[0], d, 1);
            // For k = 9, pl = 8, pr = 0 and 10 fresh frames, h grows to 18 and the unpadded kernel
            // gives 10 again. The cache is shaped for one sequence, so this path needs B = 1.
            h = ggml_concat(ctx, cache, h, 0);
            if (p.conv_cache_out && p.graph) {
                // The last pl frames become the next left context, here frames 10 to 17. They are
                // taken before the right padding, so its zeros never enter the cache.
                ggml_tensor * tail =
                    ggml_view_3d(ctx, h, pl, d, 1, h->nb[1], h->nb[2], (h->ne[0] - pl) * h->nb[0]);
                ggml_tensor * dst = ggml_reshape_3d(ctx, p.conv_cache_out, pl, d, 1);
                ggml_build_forward_expand(p.graph, ggml_cpy(ctx, tail, dst));
            }
        } else if (pl > 0) {
            h = ggml_pad_ext(ctx, h, pl, 0, 0, 0, 0, 0, 0, 0);
        }
        if (pr > 0) h = ggml_pad_ext(ctx, h, 0, pr, 0, 0, 0, 0, 0, 0);
    } else {
        conv_pad = pl;
    }

    // 4. Depthwise convolution, stride 1, plus bias.
    if (p.depthwise_direct) {
        // The sequence is treated as an image of height 1, with channels on axis 2 and the batch
        // on axis 3; hence the batch is read back from ne[3] below.
        ggml_tensor * kw = w.dw_w->type == GGML_TYPE_F32 ? w.dw_w : ggml_cast(ctx, w.dw_w, GGML_TYPE_F32);
        kw = ggml_reshape_4d(ctx, kw, k, 1, 1, d);
        ggml_tensor * in = ggml_reshape_4d(ctx, h, h->ne[0], 1, d, h->ne[2]);
        h = ggml_conv_2d_dw_direct(ctx, kw, in, 1, 1, conv_pad, 0, 1, 1);
        h = ggml_reshape_3d(ctx, h, h->ne[0], d, h->ne[3]);
    } else {
        h = conv_1d_dw_f32(ctx, ggml_reshape_3d(ctx, w.dw_w, k, 1, d), h, 1, conv_pad, 1);
    }
    if (w.dw_b) h = ggml_add(ctx, h, ggml_reshape_2d(ctx, w.dw_b, 1, d));

    // 5. Norm over channels.
    if (p.conv_norm == ConvNorm::LayerNorm) {
        // Time is innermost here, so the channels are moved to axis 0 for the norm and back
        // afterwards.
        ggml_tensor * c = ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3));  // [d, T', B]
        c = layer_norm(ctx, c, w.conv_ln_w, w.conv_ln_b);
        h = ggml_cont(ctx, ggml_permute(ctx, c, 1, 0, 2, 3));
    } else {
        h = fused_batch_norm(ctx, h, w.bn_scale, w.bn_shift);
    }
    // 6.
    h = ggml_silu(ctx, h);

    // 7. Second pointwise convolution, back in [d, T', B].
    const int64_t To = h->ne[0];
    if (matrix) {
        return second(ggml_cont(ctx, ggml_permute(ctx, h, 1, 0, 2, 3)));
    }
    h = conv_1d_f32(ctx, ggml_reshape_3d(ctx, w.pw2_w, 1, d, d), h, 1, 0, 1);  // [T', d, 1]
    if (w.pw2_b) h = ggml_add(ctx, h, ggml_reshape_2d(ctx, w.pw2_b, 1, d));
    // Back to channels innermost, the layout of the residual.
    h = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, h, To, d))), d, To, 1);
    return residual ? ggml_add(ctx, h, residual) : h;
}

ggml_tensor * build_conformer_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * pos, const BlockView & w,
                                    const BlockParams & p, const BlockObserver * obs) {
    ggml_tensor * x1 = macaron_ff_residual(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2);
    report(obs, "after_ff1", x1);

    ggml_tensor * n = layer_norm(ctx, x1, w.att_norm_w, w.att_norm_b);
    ggml_tensor * att;
    // The key and value caches count only when attn_frame_cache is set too; this branch then
    // projects just the fresh frames and reuses the cached projections.
    if (p.attn_frame_cache && p.k_cache && p.v_cache) {
        ggml_tensor * k_new = linear(ctx, w.k_w, n, w.k_b);
        ggml_tensor * v_new = linear(ctx, w.v_w, n, w.v_b);
        // Both outputs and the graph are required, so keys and values are updated together or not
        // at all.
        const bool emit = p.k_cache_out && p.v_cache_out && p.graph;
        ggml_tensor * K = extend_cache(ctx, p.k_cache, k_new, emit ? p.k_cache_out : nullptr, p.graph);
        ggml_tensor * V = extend_cache(ctx, p.v_cache, v_new, emit ? p.v_cache_out : nullptr, p.graph);
        att = rel_pos_mhsa(ctx, n, pos, w, p, nullptr, K, V, x1);
    } else if (p.attn_frame_cache) {
        ggml_tensor * cat = extend_cache(ctx, p.attn_frame_cache, n, p.attn_frame_cache_out, p.graph);
        // Here the cache holds normalised frames from before the projections; cat carries cached
        // and fresh frames, n the fresh ones alone.
        att = rel_pos_mhsa(ctx, cat, pos, w, p, n, nullptr, nullptr, x1);
    } else {
        att = rel_pos_mhsa(ctx, n, pos, w, p, nullptr, nullptr, nullptr, x1);
    }
    // A failed attention build is handed on as null, so callers must check the result.
    if (!att) return nullptr;

    ggml_tensor * x2 = att;  // the attention lands on x1
    report(obs, "after_attn", x2);

    ggml_tensor * x3 = conv_module(ctx, layer_norm(ctx, x2, w.conv_norm_w, w.conv_norm_b), w, p, x2);
    report(obs, "after_conv", x3);

    ggml_tensor * x4 = macaron_ff_residual(ctx, x3, w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2);
    report(obs, "after_ff2", x4);

    ggml_tensor * out = layer_norm(ctx, x4, w.out_norm_w, w.out_norm_b);
    report(obs, "out", out);
    return out;
}

}  // namespace transcribe::conformer
