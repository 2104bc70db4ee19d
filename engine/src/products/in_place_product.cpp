/*
 * Multiplies a weight matrix, read where it lies, by float activation rows inside one custom graph
 * node. in_place_enabled answers for the weight type and in_place_fits for the operands, which
 * in_place_product insists on before it makes the node. When the graph runs, in_place_op gives
 * each thread a range of weight rows and picks the Q8_0 or F16 routine. A weight row yields one
 * column of the output, so the ranges do not overlap there.
 */
#include "products/in_place_product.h"

#include <algorithm>
#include <vector>

#include "core/env.h"
#include "ggml-backend.h"
#include "products/q8_blocks.h"
#include "products/row_weight.h"

namespace transcribe::products {

namespace {

// Weight rows per slice of the F16 product: 64 rows of a few thousand halves
// stay in the second-level cache while every activation row passes.
constexpr int64_t kSlice = 64;

void q8_rows(const ggml_tensor * w, const ggml_tensor * x, ggml_tensor * dst, int64_t j0, int64_t j1) {
    thread_local Q8Acts acts;
    quantise_acts(static_cast<const float *>(x->data), x->ne[0], ggml_nrows(x), x->ne[0], acts);
    const Q8Rows rows{static_cast<const uint8_t *>(w->data), w->ne[0], w->ne[1]};
    q8_products(rows, acts, j0, j1, static_cast<float *>(dst->data), w->ne[1]);
}

void f16_rows(const ggml_tensor * w, const ggml_tensor * x, ggml_tensor * dst, int64_t j0, int64_t j1) {
    const int64_t k = w->ne[0], n = w->ne[1], m = ggml_nrows(x);
    thread_local std::vector<float> halves;
    halves.resize(static_cast<size_t>(k * m));
    const auto * xs = static_cast<const float *>(x->data);
    // The round trip drops what a half cannot hold: 1.0001 comes back as 1.0.
    for (int64_t i = 0; i < k * m; ++i) halves[static_cast<size_t>(i)] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(xs[i]));
    const RowWeight rows = row_weight_view(w);
    auto * y = static_cast<float *>(dst->data);
    // For j0 = 100 and j1 = 250 the slices are 100 to 164, 164 to 228 and 228 to 250.
    for (int64_t s = j0; s < j1; s += kSlice) {
        const int64_t e = std::min(j1, s + kSlice);
        for (int64_t r = 0; r < m; ++r) row_products(rows, halves.data() + r * k, s, e, y + r * n);
    }
}

void in_place_op(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * w = dst->src[0];
    const int64_t n = w->ne[1];
    // Ten rows on 4 threads split at 0, 2, 5, 7 and 10; with fewer rows than threads some ranges
    // are empty.
    const int64_t j0 = n * ith / nth, j1 = n * (ith + 1) / nth;
    if (j0 >= j1) return;
    if (w->type == GGML_TYPE_Q8_0) q8_rows(w, dst->src[1], dst, j0, j1);
    else f16_rows(w, dst->src[1], dst, j0, j1);
}

}  // namespace

bool in_place_enabled(ggml_type type) {
    static const bool off = env::flag("TRANSCRIBE_NO_ROWS_IN_PLACE");
    if (off) return false;
    if (type == GGML_TYPE_Q8_0) return q8_kernels() == Q8Kernels::vnni;
    if (type == GGML_TYPE_F16) return row_kernels() != RowKernels::plain;
    return false;
}

bool in_place_fits(const ggml_tensor * w, const ggml_tensor * x) {
    if (!w || !x || !ggml_is_contiguous(w) || w->ne[2] != 1 || w->ne[3] != 1) return false;
    if (w->type != GGML_TYPE_Q8_0 && w->type != GGML_TYPE_F16) return false;
    if (w->type == GGML_TYPE_Q8_0 && w->ne[0] % 32 != 0) return false;
    // A weight with no data pointer yet is turned down, so its memory must be in place before the
    // node is made; one without a backend buffer passes on its pointer alone.
    if (!w->data || (w->buffer && !ggml_backend_buffer_is_host(w->buffer))) return false;
    return x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && x->ne[0] == w->ne[0];
}

ggml_tensor * in_place_product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x) {
    GGML_ASSERT(in_place_fits(w, x));
    ggml_tensor * args[2] = {w, x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, 2, in_place_op,
                          GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe::products
