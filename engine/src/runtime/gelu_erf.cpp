/*
 * Computes exact-form GELU on floats and offers it as a node of a ggml graph. gelu_erf picks the
 * custom node or ggml's own operation; when the custom node runs, each thread's run_gelu works out
 * its own slice and passes it to gelu_erf_rows. The slices don't overlap, so the threads need no
 * locking.
 */
#include "runtime/gelu_erf.h"

#include <algorithm>

namespace transcribe {

namespace {

// erf on [-4, 4] as x P(x^2) / Q(x^2); outside, erf is +-1 in float.
inline float erf_rational(float a) {
    // The numerator has the higher degree, so without the clamp the quotient would grow with x
    // instead of staying near +-1.
    const float x = std::min(4.0f, std::max(-4.0f, a));
    const float x2 = x * x;
    float p = -2.72614225801306e-10f;
    p = p * x2 + 2.77068142495902e-08f;
    p = p * x2 - 2.10102402082508e-06f;
    p = p * x2 - 5.69250639462346e-05f;
    p = p * x2 - 7.34990630326855e-04f;
    p = p * x2 - 2.95459980854025e-03f;
    p = p * x2 - 1.60960333262415e-02f;
    float q = -1.45660718464996e-05f;
    q = q * x2 - 2.13374055278905e-04f;
    q = q * x2 - 1.68282697438203e-03f;
    q = q * x2 - 7.37332916720468e-03f;
    q = q * x2 - 1.42647390514189e-02f;
    return x * p / q;
}

void run_gelu(ggml_tensor * dst, const ggml_tensor * a, int ith, int nth, void *) {
    const int64_t n = ggml_nelements(a);
    // Rounded up: n = 10 on 4 threads gives 3, 3, 3 and 1 values; n = 2 leaves the last two
    // threads with lo == hi and no work.
    const int64_t per = (n + nth - 1) / nth;
    const int64_t lo = std::min<int64_t>(n, per * ith), hi = std::min<int64_t>(n, lo + per);
    if (lo < hi) gelu_erf_rows(static_cast<const float *>(a->data) + lo, static_cast<float *>(dst->data) + lo, hi - lo);
}

}  // namespace

float gelu_erf_approx_erf(float x) { return erf_rational(x); }

__attribute__((target_clones("avx512f", "avx2", "default"))) void gelu_erf_rows(const float * x, float * y,
                                                                                   int64_t n) {
    constexpr float kInvSqrt2 = 0.70710678118654752f;
    for (int64_t i = 0; i < n; ++i) {
        const float v = x[i];
        y[i] = 0.5f * v * (1.0f + erf_rational(v * kInvSqrt2));
    }
}

ggml_tensor * gelu_erf(ggml_context * ctx, ggml_tensor * x, bool on_cpu) {
    // run_gelu reads the data as one flat float array, which strided or non-F32 tensors would
    // break.
    if (!on_cpu || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x)) return ggml_gelu_erf(ctx, x);
    return ggml_map_custom1(ctx, x, run_gelu, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe
