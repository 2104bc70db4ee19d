/*
 * Builds weight products and a few small nodes, choosing for each product between a packed form of
 * the weight and plain ggml operations. The choice is made while the graph is built, by looking
 * the weight up with `products::find`. When a packed form exists, the bias, SiLU or scaled
 * residual is passed into the one product node; otherwise the same result is put together from
 * separate nodes on top of `matmul`, which requests F32 accumulation.
 */
#include "blocks/graph_util.h"

#include <utility>
#include <vector>

#include "products/product_op.h"
#include "products/q8_product.h"
#include "products/registry.h"

namespace transcribe::blocks {

ggml_tensor * matmul(ggml_context * ctx, ggml_tensor * a, ggml_tensor * b) {
    if (const products::PackedWeight * p = products::find(a)) return products::product(ctx, *p, b, nullptr);
    ggml_tensor * r = ggml_mul_mat(ctx, a, b);
    ggml_prec_set_acc(r, GGML_PREC_F32);
    return r;
}

ggml_tensor * weight_matmul(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, const products::Q8InPlace & q8) {
    // A packed form takes precedence over the in-place product, and a pair that does not fit it
    // falls through to `matmul`.
    if (q8.on && !products::find(w) && products::q8_product_fits(w, x)) {
        return products::q8_product(ctx, w, x, q8.kernels);
    }
    return matmul(ctx, w, x);
}

// Walks the sources with an explicit stack and changes nodes in place. A node reachable by two
// paths may be visited twice, which does no harm as the same precision is set again.
ggml_tensor * with_f32_acc(ggml_tensor * t) {
    std::vector<std::pair<ggml_tensor *, int>> todo = {{t, 0}};
    while (!todo.empty()) {
        auto [n, depth] = todo.back();
        todo.pop_back();
        if (!n) continue;
        if (n->op == GGML_OP_MUL_MAT) ggml_prec_set_acc(n, GGML_PREC_F32);
        // The limit is tested after marking: a product at depth 6 is still marked, but its sources
        // are not followed.
        if (depth >= 6) continue;
        for (ggml_tensor * s : n->src) todo.push_back({s, depth + 1});
    }
    return t;
}

ggml_tensor * linear(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b) {
    if (const products::PackedWeight * p = products::find(w)) return products::product(ctx, *p, x, b);
    return add_opt(ctx, matmul(ctx, w, x), b);
}

ggml_tensor * linear_silu(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b) {
    if (const products::PackedWeight * p = products::find(w)) {
        products::Tail tail;
        tail.silu = true;
        return products::product(ctx, *p, x, b, tail);
    }
    return ggml_silu(ctx, linear(ctx, w, x, b));
}

// The scale covers the bias but not the residual: with w·x = 3, b = 1, scale = 0.5 and residual =
// 10 the result is 12.
ggml_tensor * linear_residual(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * b,
                              ggml_tensor * residual, float scale) {
    if (const products::PackedWeight * p = products::find(w)) {
        products::Tail tail;
        tail.scale = scale;
        tail.residual = residual;
        return products::product(ctx, *p, x, b, tail);
    }
    ggml_tensor * y = linear(ctx, w, x, b);
    return ggml_add(ctx, scale == 1.0f ? y : ggml_scale(ctx, y, scale), residual);
}

ggml_tensor * add_opt(ggml_context * ctx, ggml_tensor * x, ggml_tensor * b) {
    return b ? ggml_add(ctx, x, b) : x;
}

ggml_tensor * mul_opt(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w) {
    return w ? ggml_mul(ctx, x, w) : x;
}

// Growing the tensor out of `like` makes it a computed node, so the caller has no extra graph
// input to fill.
ggml_tensor * filled_like(ggml_context * ctx, ggml_tensor * like, int64_t n0, int64_t n1, int64_t n2,
                          int64_t n3, float value) {
    // One element of `like`, repeated to the wanted shape, then overwritten.
    ggml_tensor * one = ggml_view_1d(ctx, like, 1, 0);
    one = ggml_reshape_4d(ctx, ggml_cont(ctx, one), 1, 1, 1, 1);
    if (one->type != GGML_TYPE_F32) one = ggml_cast(ctx, one, GGML_TYPE_F32);
    ggml_tensor * shaped = ggml_repeat_4d(ctx, one, n0, n1, n2, n3);
    return ggml_fill(ctx, shaped, value);
}

ggml_type resolve_kv_cast(KvCast cast, const ggml_tensor * ref_w) {
    if (cast == KvCast::F16) return GGML_TYPE_F16;
    // Without a reference weight, Auto casts to F16.
    if (cast == KvCast::Auto) return (ref_w && ref_w->type == GGML_TYPE_F32) ? GGML_TYPE_COUNT : GGML_TYPE_F16;
    return GGML_TYPE_COUNT;
}

}  // namespace transcribe::blocks
