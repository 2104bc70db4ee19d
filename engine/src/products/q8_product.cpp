#include "products/q8_product.h"

#include <algorithm>
#include <atomic>

#include "ggml-backend.h"
#include "products/q8_blocks.h"
#include "products/registry.h"

namespace transcribe::products {

namespace {

// The threads claim the weight rows in chunks as they go instead of each
// taking a fixed share: a thread held up (another program on its processor, a
// slower way to memory) leaves its rows to the others rather than making them
// all wait at the end of the node. The claim counter and the count of threads
// that have left the node live in the node's spare operation parameters (ggml
// zeroes them when it makes the node and keeps its own custom-operation
// parameters in the first words); the last thread to leave sets both back to
// zero for the graph's next run. Every worker thread enters every node, and
// the next node starts only when all have left this one.
constexpr int kClaimSlot = 12, kLeftSlot = 13;
static_assert(sizeof(ggml_tensor::op_params) >= (kLeftSlot + 1) * sizeof(int32_t));

// Rows per claim: a multiple of the step kernel's 4 rows, at least 16 claims a
// thread so that the last chunks even out, and not so small that the claims
// cost.
int64_t chunk_rows(int64_t n, int nth) {
    const int64_t per = std::max<int64_t>(32, n / (16 * static_cast<int64_t>(nth)));
    return (per + 3) / 4 * 4;
}

// The kernels a node runs, at stable addresses for its user word.
constexpr Q8Kernels kKernels[] = {Q8Kernels::plain, Q8Kernels::vnni};

void q8_product_op(ggml_tensor * dst, int, int nth, void * user) {
    const Q8Kernels kernels = *static_cast<const Q8Kernels *>(user);
    const ggml_tensor * w = dst->src[0];
    const ggml_tensor * x = dst->src[1];
    const int64_t n = w->ne[1];
    std::atomic_ref<int32_t> claim(dst->op_params[kClaimSlot]), left(dst->op_params[kLeftSlot]);
    const int64_t chunk = chunk_rows(n, nth), chunks = (n + chunk - 1) / chunk;
    int32_t c = claim.fetch_add(1, std::memory_order_relaxed);
    if (c < chunks) {
        thread_local Q8Acts acts;
        quantise_acts(static_cast<const float *>(x->data), x->ne[0], ggml_nrows(x), x->ne[0], acts);
        const Q8Rows rows{static_cast<const uint8_t *>(w->data), w->ne[0], n};
        for (; c < chunks; c = claim.fetch_add(1, std::memory_order_relaxed)) {
            const int64_t j0 = c * chunk;
            q8_products_with(kernels, rows, acts, j0, std::min(n, j0 + chunk), static_cast<float *>(dst->data), n);
        }
    }
    if (left.fetch_add(1, std::memory_order_acq_rel) == nth - 1) {
        claim.store(0, std::memory_order_relaxed);
        left.store(0, std::memory_order_release);
    }
}

}  // namespace

bool q8_product_fits(const ggml_tensor * w, const ggml_tensor * x) {
    if (!w || !x || w->type != GGML_TYPE_Q8_0 || !ggml_is_contiguous(w) || w->ne[2] != 1 || w->ne[3] != 1) return false;
    if (w->ne[0] % 32 != 0 || !w->data || (w->buffer && !ggml_backend_buffer_is_host(w->buffer))) return false;
    return x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && x->ne[0] == w->ne[0];
}

ggml_tensor * q8_product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, Q8Kernels kernels) {
    GGML_ASSERT(q8_product_fits(w, x));
    GGML_ASSERT(static_cast<int>(kernels) <= static_cast<int>(q8_kernels()));
    ggml_tensor * args[2] = {w, x};
    const Q8Kernels * user = &kKernels[kernels == Q8Kernels::vnni ? 1 : 0];
    ggml_tensor * y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, 2, q8_product_op,
                                     GGML_N_TASKS_MAX, const_cast<Q8Kernels *>(user));
    y->op_params[kClaimSlot] = y->op_params[kLeftSlot] = 0;
    return y;
}

bool is_q8_product(const ggml_tensor * t) { return custom_fun_is(t, q8_product_op); }

}  // namespace transcribe::products
