#include "products/step_product.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>
#include <cstdlib>

#include "ggml-backend.h"
#include "products/q8_blocks.h"
#include "products/q8_product.h"
#include "products/registry.h"
#include "products/row_kernels.h"
#include "products/row_weight.h"
#include "products/node_share.h"

namespace transcribe::products {

namespace {

// The threads claim chunks as runtime/node_share.h says, in the spare words
// it names.
// Which optional sources follow w and x (the node's user word): the bias,
// the residual, the norm's gamma and beta (its eps in kEpsSlot, a spare word
// past the custom operation's own function, task count and user word, and
// apart from the sharing's words).
constexpr intptr_t kHasBias = 1, kHasResidual = 2, kHasNorm = 4;
// Q8_0 weights through the plain kernels instead of the widest.
constexpr intptr_t kPlainQ8 = 8;
constexpr int kEpsSlot = 11;
static_assert(kEpsSlot < node_share::kClaimSlot);

// Rows in units of 4 (the Q8_0 kernel's step): the first kFixed parts of
// them in one contiguous share per thread, so that each thread streams its
// weights from memory in one run (a node of a step reads a few hundred
// kilobytes, and short interleaved pieces keep the processor's prefetching
// from reaching full speed); the rest in chunks the threads claim as they go,
// so that a thread held up leaves part of its rows to the others.
constexpr int64_t kFixedNum = 3, kFixedDen = 4;

struct Split {
    int64_t units, fixed, chunk, chunks;
};

Split split_of(int64_t n, int nth) {
    Split s;
    s.units = (n + 3) / 4;
    s.fixed = nth > 1 ? s.units * kFixedNum / kFixedDen : s.units;
    s.chunk = std::max<int64_t>(8, (s.units - s.fixed) / (4 * static_cast<int64_t>(nth)));
    s.chunks = (s.units - s.fixed + s.chunk - 1) / s.chunk;
    return s;
}

void step_product_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const ggml_tensor * w = dst->src[0];
    const ggml_tensor * x = dst->src[1];
    const auto flags = reinterpret_cast<intptr_t>(user);
    int next = 2;
    const float * bias = (flags & kHasBias) ? static_cast<const float *>(dst->src[next++]->data) : nullptr;
    const float * residual = (flags & kHasResidual) ? static_cast<const float *>(dst->src[next++]->data) : nullptr;
    const int64_t k = w->ne[0], n = w->ne[1];
    const auto * xv = static_cast<const float *>(x->data);
    thread_local std::vector<float> normed;
    bool norm_pending = (flags & kHasNorm) != 0;
    auto * y = static_cast<float *>(dst->data);
    const bool q8 = w->type == GGML_TYPE_Q8_0;
    thread_local Q8Acts acts;
    bool quantised = false;
    const Q8Rows rows{static_cast<const uint8_t *>(w->data), k, n};
    auto run = [&](int64_t u0, int64_t u1) {  // units [u0, u1)
        const int64_t j0 = std::min(n, 4 * u0), j1 = std::min(n, 4 * u1);
        if (j0 >= j1) return;
        if (norm_pending) {
            float eps;
            std::memcpy(&eps, &dst->op_params[kEpsSlot], sizeof eps);
            normed.resize(static_cast<size_t>(k));
            layer_norm_row(xv, k, eps, static_cast<const float *>(dst->src[next]->data),
                           static_cast<const float *>(dst->src[next + 1]->data), normed.data());
            xv = normed.data();
            norm_pending = false;
        }
        if (q8 && !quantised) {
            quantise_acts(xv, k, 1, k, acts);
            quantised = true;
        }
        if (q8) q8_products_with((flags & kPlainQ8) ? Q8Kernels::plain : q8_kernels(), rows, acts, j0, j1, y, n);
        else half_row_products(w->data, w->nb[1], k, xv, j0, j1, y);
        if (bias) {
            for (int64_t j = j0; j < j1; ++j) y[j] += bias[j];
        }
        if (residual) {
            for (int64_t j = j0; j < j1; ++j) y[j] += residual[j];
        }
    };
    const Split s = split_of(n, nth);
    node_share::Share share(dst, ith, nth);
    run(s.fixed * ith / nth, s.fixed * (ith + 1) / nth);
    for (int64_t c = share.next(); c < s.chunks; c = share.next()) {
        run(s.fixed + c * s.chunk, std::min(s.units, s.fixed + (c + 1) * s.chunk));
    }
    share.leave();
}

bool vector_of(const ggml_tensor * t, int64_t n) {
    return t->type == GGML_TYPE_F32 && ggml_is_contiguous(t) && ggml_nelements(t) == n;
}

}  // namespace

bool step_product_fits(const ggml_tensor * w, const ggml_tensor * x, const Q8InPlace & q8) {
    if (!w || !x || !ggml_is_contiguous(w) || w->ne[2] != 1 || w->ne[3] != 1) return false;
    if (!w->data || (w->buffer && !ggml_backend_buffer_is_host(w->buffer))) return false;
    if (!vector_of(x, w->ne[0])) return false;
    return w->type == GGML_TYPE_F16 || (q8.on && q8_product_fits(w, x));
}

bool step_norm_fits(const ggml_tensor * x, const StepNorm & norm) {
    return x && norm.gamma && norm.beta && vector_of(norm.gamma, x->ne[0]) && vector_of(norm.beta, x->ne[0]);
}

ggml_tensor * step_product(ggml_context * ctx, ggml_tensor * w, ggml_tensor * x, ggml_tensor * bias,
                           ggml_tensor * residual, const Q8InPlace & q8, const StepNorm * norm) {
    GGML_ASSERT(step_product_fits(w, x, q8));
    GGML_ASSERT(!norm || step_norm_fits(x, *norm));
    GGML_ASSERT(!bias || vector_of(bias, w->ne[1]));
    GGML_ASSERT(!residual || vector_of(residual, w->ne[1]));
    ggml_tensor * args[6] = {w, x};
    int n_args = 2;
    intptr_t flags = q8.kernels == Q8Kernels::plain ? kPlainQ8 : 0;
    if (bias) {
        args[n_args++] = bias;
        flags |= kHasBias;
    }
    if (residual) {
        args[n_args++] = residual;
        flags |= kHasResidual;
    }
    if (norm) {
        args[n_args++] = norm->gamma;
        args[n_args++] = norm->beta;
        flags |= kHasNorm;
    }
    ggml_tensor * y = ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], 1, 1, 1, args, n_args, step_product_op,
                                     GGML_N_TASKS_MAX, reinterpret_cast<void *>(flags));
    node_share::reset(y);
    if (norm) std::memcpy(&y->op_params[kEpsSlot], &norm->eps, sizeof norm->eps);
    return y;
}

bool is_step_product(const ggml_tensor * t) { return custom_fun_is(t, step_product_op); }

}  // namespace transcribe::products
