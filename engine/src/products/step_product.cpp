#include "products/step_product.h"

#include <algorithm>
#include <atomic>

#include "ggml-backend.h"
#include "products/q8_blocks.h"
#include "products/q8_product.h"
#include "products/row_weight.h"

namespace transcribe::products {

namespace {

// The claim counter and the count of threads that have left the node live in
// spare words of the node's operation parameters (ggml zeroes them when it
// makes the node and keeps the custom operation's own parameters in the
// first words); the last thread to leave sets both back to zero for the
// graph's next run. Every worker thread enters every node, and the next node
// starts only when all have left this one.
constexpr int kClaimSlot = 12, kLeftSlot = 13;
static_assert(sizeof(ggml_tensor::op_params) >= (kLeftSlot + 1) * sizeof(int32_t));

// Which optional sources follow w and x (the node's user word).
constexpr intptr_t kHasBias = 1, kHasResidual = 2;

// Rows per claim: a multiple of the Q8_0 kernel's 4 rows, about 16 claims a
// thread so that the last chunks even out, and not so few that the claims
// cost.
int64_t chunk_rows(int64_t n, int nth) {
    const int64_t per = std::max<int64_t>(32, n / (16 * static_cast<int64_t>(nth)));
    return (per + 3) / 4 * 4;
}

void step_product_op(ggml_tensor * dst, int, int nth, void * user) {
    const ggml_tensor * w = dst->src[0];
    const ggml_tensor * x = dst->src[1];
    const auto flags = reinterpret_cast<intptr_t>(user);
    int next = 2;
    const float * bias = (flags & kHasBias) ? static_cast<const float *>(dst->src[next++]->data) : nullptr;
    const float * residual = (flags & kHasResidual) ? static_cast<const float *>(dst->src[next]->data) : nullptr;
    const int64_t k = w->ne[0], n = w->ne[1];
    const auto * xv = static_cast<const float *>(x->data);
    auto * y = static_cast<float *>(dst->data);
    std::atomic_ref<int32_t> claim(dst->op_params[kClaimSlot]), left(dst->op_params[kLeftSlot]);
    const int64_t chunk = chunk_rows(n, nth), chunks = (n + chunk - 1) / chunk;
    int32_t c = claim.fetch_add(1, std::memory_order_relaxed);
    if (c < chunks) {
        const bool q8 = w->type == GGML_TYPE_Q8_0;
        thread_local Q8Acts acts;
        if (q8) quantise_acts(xv, k, 1, k, acts);
        const Q8Rows rows{static_cast<const uint8_t *>(w->data), k, n};
        for (; c < chunks; c = claim.fetch_add(1, std::memory_order_relaxed)) {
            const int64_t j0 = c * chunk, j1 = std::min(n, j0 + chunk);
            if (q8) q8_products(rows, acts, j0, j1, y, n);
            else half_row_products(w->data, w->nb[1], k, xv, j0, j1, y);
            if (bias) {
                for (int64_t j = j0; j < j1; ++j) y[j] += bias[j];
            }
            if (residual) {
                for (int64_t j = j0; j < j1; ++j) y[j] += residual[j];
            }
        }
    }
    if (left.fetch_add(1, std::memory_order_acq_rel) == nth - 1) {
        claim.store(0, std::memory_order_relaxed);
        left.store(0, std::memory_order_release);
    }
}

bool vector_of(const ggml_tensor * t, int64_t n) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

}  // namespace

bool step_product_fits(const ggml_tensor * w, const ggml_tensor * x) {
    if (!w || !x || !ggml_is_contiguous(w) || w->ne[2] != 1 || w->ne[3] != 1) return false;
    if (!w->data || (w->buffer && !ggml_backend_buffer_is_host(w->buffer))) return false;
    if (!vector_of(x, w->ne[0])) return false;
    return w->type == GGML_TYPE_F16 || (q8_rows_enabled() && q8_product_fits(w, x));
}

ggml_tensor * step_product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * bias,
                           ggml_tensor * residual) {
    GGML_ASSERT(step_product_fits(w, x));
    GGML_ASSERT(!bias || vector_of(bias, w->ne[1]));
    GGML_ASSERT(!residual || vector_of(residual, w->ne[1]));
    ggml_tensor * args[4] = {w, x};
    int n_args = 2;
    intptr_t flags = 0;
    if (bias) {
        args[n_args++] = bias;
        flags |= kHasBias;
    }
    if (residual) {
        args[n_args++] = residual;
        flags |= kHasResidual;
    }
    ggml_tensor * y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], 1, 1, 1, args, n_args, step_product_op,
                                     GGML_N_TASKS_MAX, reinterpret_cast<void *>(flags));
    y->op_params[kClaimSlot] = y->op_params[kLeftSlot] = 0;
    return y;
}

}  // namespace transcribe::products
