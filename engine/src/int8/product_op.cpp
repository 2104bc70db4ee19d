/*
 * product builds two chained graph nodes: quantise_op converts the rows of x into one byte tensor,
 * and product_op multiplies that tensor by the packed panels. Both derive the buffer's offsets
 * from QuantisedLayout, so they must agree on row count, k and kind. Threads split the first node
 * by rows and the second by weight panels, so each writes its own part of the output without
 * locks. The graph keeps a pointer to the PackedWeight, which must stay alive and in place until
 * the graph has run.
 */
#include "int8/product_op.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ggml-cpu.h"
#include "int8/tile_product.h"

namespace transcribe::int8 {

namespace {

// Layout of the converted activations (one I8 tensor): padded rows of k
// values (bytes for int8, bfloat16 for bf16), then for int8 per padded row a
// float scale and an int32 zero point.
struct QuantisedLayout {
    int64_t rows = 0, padded = 0, k = 0;
    size_t row_bytes = 0, scale_at = 0, zero_at = 0, bytes = 0;

    QuantisedLayout(int64_t rows_, int64_t k_, Kind kind)
        : rows(rows_), padded(padded_rows(rows_)), k(k_), row_bytes(static_cast<size_t>(k_) * value_bytes(kind)) {
        // Rounds the end of the rows up to a multiple of 64, which also aligns the floats behind
        // them: 16 rows of 5 bytes end at 80, so the scales start at 128.
        scale_at = (static_cast<size_t>(padded) * row_bytes + 63) / 64 * 64;
        const bool scaled = kind == Kind::int8;
        // For bf16 both extra arrays are empty, and scale_at, zero_at and bytes coincide.
        zero_at = scale_at + (scaled ? static_cast<size_t>(padded) * sizeof(float) : 0);
        bytes = zero_at + (scaled ? static_cast<size_t>(padded) * sizeof(int32_t) : 0);
    }
};

int64_t rows_of(const ggml_tensor * t) { return t->ne[1] * t->ne[2] * t->ne[3]; }

void quantise_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const Kind kind = static_cast<const PackedWeight *>(user)->kind;
    const ggml_tensor * x = dst->src[0];
    const int64_t k = x->ne[0];
    const QuantisedLayout L(rows_of(x), k, kind);
    auto * base = static_cast<uint8_t *>(dst->data);
    auto * scale = reinterpret_cast<float *>(base + L.scale_at);
    auto * zero = reinterpret_cast<int32_t *>(base + L.zero_at);
    // Rounded up so that nth shares cover every row: 16 rows on 3 threads split as 6, 6 and 4. The
    // clamps give threads past the end an empty range.
    const int64_t per = (L.padded + nth - 1) / nth;
    const int64_t r0 = std::min(L.padded, per * ith), r1 = std::min(L.padded, r0 + per);
    for (int64_t r = r0; r < r1; ++r) {
        uint8_t * q = base + static_cast<size_t>(r) * L.row_bytes;
        // run_tile works on whole row classes, so these rows are read too and must hold defined
        // values.
        if (r >= L.rows) {  // padding rows of the last block
            std::fill(q, q + L.row_bytes, uint8_t{0});
            if (kind == Kind::int8) {
                scale[r] = 0.0f;
                zero[r] = 0;
            }
            continue;
        }
        // Splits the flat row number into three indices and applies the byte strides, so rows need
        // not lie next to each other.
        const int64_t i1 = r % x->ne[1], i2 = (r / x->ne[1]) % x->ne[2], i3 = r / (x->ne[1] * x->ne[2]);
        const auto * v = reinterpret_cast<const float *>(static_cast<const char *>(x->data) + i1 * x->nb[1] +
                                                         i2 * x->nb[2] + i3 * x->nb[3]);
        if (kind == Kind::int8) {
            quantise_row(v, k, q, scale[r], zero[r]);
        } else {
            ggml_cpu_fp32_to_bf16(v, reinterpret_cast<ggml_bf16_t *>(q), k);
        }
    }
}

void product_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const PackedWeight & w = *static_cast<const PackedWeight *>(user);
    const ggml_tensor * qt = dst->src[0];
    const ggml_tensor * bias = dst->src[1];
    const int64_t rows = rows_of(dst);
    const QuantisedLayout L(rows, w.k, w.kind);
    const auto * base = static_cast<const uint8_t *>(qt->data);
    const auto * xs = reinterpret_cast<const float *>(base + L.scale_at);
    const auto * xz = reinterpret_cast<const int32_t *>(base + L.zero_at);
    const float * b = bias ? static_cast<const float *>(bias->data) : nullptr;
    auto * out = static_cast<float *>(dst->data);

    const int64_t panels = w.panel_count();
    // Multiplying before dividing spreads the remainder: 7 panels on 3 threads give 0-2, 2-4 and
    // 4-7, ends excluded.
    const int64_t p0 = panels * ith / nth, p1 = panels * (ith + 1) / nth;
    // int32 sums (int8) or floats (bf16): both four bytes.
    thread_local std::vector<int32_t> acc;
    // Holds one full tile. Being thread-local, it keeps its storage between calls and is never
    // shared by workers.
    acc.resize(static_cast<size_t>(kRowBlock * kPanel));
    for (int64_t p = p0; p < p1; ++p) {
        const int64_t j0 = p * kPanel;
        // The last panel may be partly filled. Its tile still has kPanel sums per row, hence the
        // stride below, but only cols of them reach the output.
        const int64_t cols = std::min(kPanel, w.n - j0);
        for (int64_t m0 = 0; m0 < rows; m0 += kRowBlock) {
            const int64_t m = std::min(kRowBlock, rows - m0);
            // The last block may be rounded up to its row class, which stays inside the buffer
            // because padded_rows reserved that room.
            run_tile(base + static_cast<size_t>(m0) * L.row_bytes, m, w.k, w.kind, w.panel(p), acc.data());
            if (w.kind == Kind::bf16) {
                const auto * sums = reinterpret_cast<const float *>(acc.data());
                for (int64_t r = 0; r < m; ++r)
                    finish_float_row(sums + r * kPanel, cols, b ? b + j0 : nullptr, out + (m0 + r) * w.n + j0);
                continue;
            }
            for (int64_t r = 0; r < m; ++r)
                dequantise_row(acc.data() + r * kPanel, cols, xs[m0 + r], xz[m0 + r], w.scale.data() + j0,
                               w.column_sum.data() + j0, b ? b + j0 : nullptr, out + (m0 + r) * w.n + j0);
        }
    }
}

}  // namespace

ggml_tensor * product(ggml_context * ctx, const PackedWeight & w, ggml_tensor * x, ggml_tensor * bias) {
    // product_op reads the bias as a flat array of w.n floats. Any other shape or type is left to
    // a separate ggml_add after a product without bias.
    if (bias && (bias->type != GGML_TYPE_F32 || !ggml_is_contiguous(bias) || ggml_nelements(bias) != w.n)) {
        return ggml_add(ctx, product(ctx, w, x, nullptr), bias);
    }
    if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
    // quantise_op steps through a row as consecutive floats, so gaps between values must go, while
    // gaps between rows may stay.
    if (x->nb[0] != sizeof(float)) x = ggml_cont(ctx, x);
    GGML_ASSERT(x->ne[0] == w.k);
    const QuantisedLayout L(rows_of(x), w.k, w.kind);
    ggml_tensor * args[] = {x};
    ggml_tensor * q = ggml_custom_4d(ctx, GGML_TYPE_I8, static_cast<int64_t>(L.bytes), 1, 1, 1, args, 1, quantise_op,
                                     GGML_N_TASKS_MAX, const_cast<PackedWeight *>(&w));
    ggml_tensor * pargs[] = {q, bias};
    // The result keeps ne[1] to ne[3] of x, which lets product_op rebuild the same layout from its
    // own shape.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w.n, x->ne[1], x->ne[2], x->ne[3], pargs, bias ? 2 : 1, product_op,
                          GGML_N_TASKS_MAX, const_cast<PackedWeight *>(&w));
}

}  // namespace transcribe::int8
