/*
 * Builds the graph nodes of the packed product and runs them. When the graph is built, product()
 * brings the input to float rows, adds the node that converts them to the weight's kind, and adds
 * a custom node whose user pointer is a ProductVariant stored in the weight. When the graph runs,
 * product_op reads that variant on each thread and works through tiles: raw sums, then floats with
 * the bias, then the tail. The nodes hold plain pointers into the weight, so it must outlive the
 * graphs that use it.
 */
#include "products/product_op.h"

#include <algorithm>
#include <vector>

#include "products/activations.h"
#include "products/tile_product.h"
#include "products/node_share.h"

namespace transcribe::products {

namespace {

// Finds an equal variant or adds one, under the lock because the weight is shared and const. The
// fields compared leave out w, which is the same for the whole list. Growing the vector moves only
// the unique_ptrs, so pointers given out earlier stay valid.
const ProductVariant * variant_of(const PackedWeight & w, const ProductVariant & want) {
    std::lock_guard<std::mutex> lock(w.variants_mutex);
    for (const auto & v : w.variants) {
        if (v->bias == want.bias && v->silu == want.silu && v->residual == want.residual && v->scale == want.scale)
            return v.get();
    }
    w.variants.push_back(std::make_unique<ProductVariant>(want));
    return w.variants.back().get();
}

void product_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const ProductVariant & v = *static_cast<const ProductVariant *>(user);
    const PackedWeight & w = *v.w;
    const ggml_tensor * qt = dst->src[0];
    const float * b = v.bias ? static_cast<const float *>(dst->src[1]->data) : nullptr;
    // The sources are packed without gaps, so the residual moves down to slot 1 when there is no
    // bias; this must match the order in which product() fills args.
    const ggml_tensor * res = v.residual ? dst->src[v.bias ? 2 : 1] : nullptr;
    const bool tail = v.silu || v.scale != 1.0f || res;
    const int64_t rows = rows_of(dst);
    const QuantisedLayout L(rows, w.k, w.kind);
    const auto * base = static_cast<const uint8_t *>(qt->data);
    const auto * xs = reinterpret_cast<const float *>(base + L.scale_at);
    const auto * xz = reinterpret_cast<const int32_t *>(base + L.zero_at);
    auto * out = static_cast<float *>(dst->data);
    auto residual_row = [&](int64_t r) -> const float * {
        if (!res) return nullptr;
        // Splits a flat row number into the outer axes, as the residual's strides may differ from
        // the output's. With ne[1] = 5 and ne[2] = 2, row 13 is i1 = 3, i2 = 0, i3 = 1.
        const int64_t i1 = r % dst->ne[1], i2 = (r / dst->ne[1]) % dst->ne[2], i3 = r / (dst->ne[1] * dst->ne[2]);
        return reinterpret_cast<const float *>(static_cast<const char *>(res->data) + i1 * res->nb[1] +
                                               i2 * res->nb[2] + i3 * res->nb[3]);
    };

    // The threads claim tiles (one block of rows times one panel) as they
    // go (see node_share.h), a block's panels one after the other; each
    // tile comes out the same whichever thread takes it.
    const int64_t panels = w.panel_count();
    const int64_t blocks = (rows + kRowBlock - 1) / kRowBlock;
    // int32 sums (int8) or floats (bf16, f32): all four bytes.
    thread_local std::vector<int32_t> acc;
    thread_local std::vector<const float *> res_rows;
    acc.resize(static_cast<size_t>(kRowBlock * kPanel));
    node_share::for_each_chunk(dst, ith, nth, panels * blocks, [&](int64_t c) {
        // With 3 panels, chunk 7 is panel 1 of row block 2.
        const int64_t p = c % panels, m0 = c / panels * kRowBlock;
        const int64_t j0 = p * kPanel;
        const int64_t cols = std::min(kPanel, w.n - j0);
        const float * bp = b ? b + j0 : nullptr;
        const int64_t m = std::min(kRowBlock, rows - m0);
        // The sums are laid out kPanel apart even for a short last panel; the padding columns are
        // left out below by t.n = cols.
        run_tile(base + static_cast<size_t>(m0) * L.row_bytes, m, w.k, w.kind, w.panel(p), acc.data());
        TileSums t;
        t.sums = acc.data();
        t.float_sums = w.kind != Kind::int8;
        t.m = m;
        t.n = cols;
        t.lds = kPanel;
        // Only int8 weights have scales and column sums; for the float kinds those vectors are
        // empty.
        if (!t.float_sums) {
            t.row_scale = xs + m0;
            t.zero = xz + m0;
            t.col_scale = w.scale.data() + j0;
            t.col_sum = w.column_sum.data() + j0;
        }
        float * y = out + m0 * w.n + j0;
        finish_tile(t, bp, y, w.n);
        if (tail) {
            if (res) {
                res_rows.resize(static_cast<size_t>(m));
                for (int64_t r = 0; r < m; ++r) res_rows[static_cast<size_t>(r)] = residual_row(m0 + r) + j0;
            }
            // Runs in place on the floats finish_tile has just written, so it must come second.
            finish_tail(y, m, cols, w.n, v.silu, v.scale, res ? res_rows.data() : nullptr);
        }
    });
}

}  // namespace

ggml_tensor * product(ggml_context * ctx, const PackedWeight & w, ggml_tensor * x, ggml_tensor * bias,
                      const Tail & tail) {
    if (bias && (bias->type != GGML_TYPE_F32 || !ggml_is_contiguous(bias) || ggml_nelements(bias) != w.n)) {
        // A bias the op cannot read goes on after, with the tail.
        ggml_tensor * y = ggml_add(ctx, product(ctx, w, x, nullptr), bias);
        if (tail.silu) y = ggml_silu(ctx, y);
        if (tail.scale != 1.0f) y = ggml_scale(ctx, y, tail.scale);
        return tail.residual ? ggml_add(ctx, y, tail.residual) : y;
    }
    ggml_tensor * r = tail.residual;
    // Rows, planes and volumes may be strided, but the values within a row must be adjacent and
    // the shape must equal the output's.
    if (r && (r->type != GGML_TYPE_F32 || r->nb[0] != sizeof(float) || r->ne[0] != w.n || r->ne[1] != x->ne[1] ||
              r->ne[2] != x->ne[2] || r->ne[3] != x->ne[3])) {
        // A residual it cannot read row by row (or one that broadcasts).
        Tail rest = tail;
        rest.residual = nullptr;
        // The scale leaves the inner tail so that it is applied once, by ggml_scale below; SiLU
        // stays inside, ahead of it.
        rest.scale = 1.0f;
        ggml_tensor * y = product(ctx, w, x, bias, rest);
        if (tail.scale != 1.0f) y = ggml_scale(ctx, y, tail.scale);
        return ggml_add(ctx, y, r);
    }
    if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
    // Gaps between rows are fine, gaps between the values of a row are not.
    if (x->nb[0] != sizeof(float)) x = ggml_cont(ctx, x);
    GGML_ASSERT(x->ne[0] == w.k);
    ggml_tensor * q = converted(ctx, x, w.kind);
    ProductVariant want;
    want.w = &w;
    want.bias = bias != nullptr;
    want.silu = tail.silu;
    want.residual = r != nullptr;
    want.scale = tail.scale;
    ggml_tensor * args[3] = {q};
    int n_args = 1;
    if (bias) args[n_args++] = bias;
    if (r) args[n_args++] = r;
    // The user pointer loses its const only to fit ggml's signature; product_op reads it as const.
    ggml_tensor * y = ggml_custom_4d(ctx, GGML_TYPE_F32, w.n, x->ne[1], x->ne[2], x->ne[3], args, n_args, product_op,
                                     GGML_N_TASKS_MAX, const_cast<ProductVariant *>(variant_of(w, want)));
    node_share::reset(y);
    return y;
}

}  // namespace transcribe::products
