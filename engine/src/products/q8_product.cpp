#include "products/q8_product.h"

#include "core/env.h"
#include "ggml-backend.h"
#include "products/q8_blocks.h"

namespace transcribe::products {

namespace {

void q8_product_op(ggml_tensor * dst, int ith, int nth, void *) {
    const ggml_tensor * w = dst->src[0];
    const ggml_tensor * x = dst->src[1];
    const int64_t n = w->ne[1];
    const int64_t j0 = n * ith / nth, j1 = n * (ith + 1) / nth;
    if (j0 >= j1) return;
    thread_local Q8Acts acts;
    quantise_acts(static_cast<const float *>(x->data), x->ne[0], ggml_nrows(x), x->ne[0], acts);
    const Q8Rows rows{static_cast<const uint8_t *>(w->data), w->ne[0], n};
    q8_products(rows, acts, j0, j1, static_cast<float *>(dst->data), n);
}

}  // namespace

bool q8_rows_enabled() {
    // Without byte dot products ggml's own product is the faster.
    static const bool on = !env::flag("TRANSCRIBE_NO_Q8_ROWS") && q8_kernels() == Q8Kernels::vnni;
    return on;
}

bool q8_product_fits(const ggml_tensor * w, const ggml_tensor * x) {
    if (!w || !x || w->type != GGML_TYPE_Q8_0 || !ggml_is_contiguous(w) || w->ne[2] != 1 || w->ne[3] != 1) return false;
    if (w->ne[0] % 32 != 0 || !w->data || (w->buffer && !ggml_backend_buffer_is_host(w->buffer))) return false;
    return x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && x->ne[0] == w->ne[0];
}

ggml_tensor * q8_product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x) {
    GGML_ASSERT(q8_product_fits(w, x));
    ggml_tensor * args[2] = {w, x};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, 2, q8_product_op,
                          GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe::products
