/*
 * quantise_row finds a row's range, derives scale and zero point from it, and then converts the
 * values to bytes. After the integer product, dequantise_row removes the zero point's share from
 * each sum and applies both scales, whereas finish_float_row only adds the bias or copies. The
 * range and conversion loops take 16 floats at a time and finish with a scalar tail that must
 * round and clamp alike.
 */
#include "int8/row_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "int8/round.h"

// 64-byte vectors are only ever used inside these functions.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace transcribe::int8 {

namespace {

// The reduced alignment allows loads from any float address, since rows need not start on a
// 64-byte boundary.
typedef float F16v __attribute__((vector_size(64), aligned(4)));
typedef int32_t I16v __attribute__((vector_size(64), aligned(4)));
typedef uint8_t U16v __attribute__((vector_size(16), aligned(1)));
constexpr int64_t kLanes = 16;

#define OSSLER_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

inline F16v load(const float * p) { return *reinterpret_cast<const F16v *>(p); }

OSSLER_CLONES void row_range(const float * v, int64_t k, float & lo_out, float & hi_out) {
    // Starting from 0 keeps 0 inside the range: a row spanning 2 to 5 reports 0 to 5. NaN fails
    // both comparisons and is passed over.
    F16v lo = {}, hi = {};
    int64_t i = 0;
    for (; i + kLanes <= k; i += kLanes) {
        const F16v x = load(v + i);
        lo = x < lo ? x : lo;
        hi = x > hi ? x : hi;
    }
    float l = 0.0f, h = 0.0f;
    for (int64_t j = 0; j < kLanes; ++j) {
        l = std::min(l, lo[j]);
        h = std::max(h, hi[j]);
    }
    for (; i < k; ++i) {
        l = std::min(l, v[i]);
        h = std::max(h, v[i]);
    }
    lo_out = l;
    hi_out = h;
}

OSSLER_CLONES void quantise_values(const float * v, int64_t k, float inv, float zf, uint8_t * q) {
    constexpr float kShift = 12582912.0f;  // see round_even
    const F16v lo = {}, top = F16v{} + 255.0f;
    int64_t i = 0;
    for (; i + kLanes <= k; i += kLanes) {
        // Adding and subtracting kShift rounds in the float addition itself, so 2.5 becomes 2.
        // Reordering this arithmetic would lose the rounding.
        F16v t = ((load(v + i) * inv + kShift) - kShift) + zf;
        t = t > lo ? t : lo;  // NaN -> 0, as the scalar tail does
        // Clamping has to come before the conversions, as narrowing to 8 bits would not saturate.
        t = t < top ? t : top;
        const U16v b = __builtin_convertvector(__builtin_convertvector(t, I16v), U16v);
        std::memcpy(q + i, &b, sizeof b);
    }
    for (; i < k; ++i) {
        const float t = round_even(v[i] * inv) + zf;
        q[i] = static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, t)));
    }
}

}  // namespace

void quantise_row(const float * v, int64_t k, uint8_t * q, float & scale, int32_t & zero) {
    float lo = 0.0f, hi = 0.0f;
    row_range(v, k, lo, hi);
    // The second test catches infinities and also finite ends whose difference overflows, such as
    // -3e38 and 3e38.
    if (!(hi > lo) || !std::isfinite(hi - lo)) {
        // All zeros (or a row the float path would also spoil): nothing to keep.
        std::fill(q, q + k, uint8_t{0});
        scale = 0.0f;
        zero = 0;
        return;
    }
    scale = (hi - lo) / 255.0f;
    const float inv = 1.0f / scale;
    // For a row from -1 to 1.55 the scale is 0.01 and the zero point 100, so 0 is stored as 100
    // and 1.55 as 255.
    zero = std::clamp(static_cast<int32_t>(std::lrintf(-lo * inv)), 0, 255);
    quantise_values(v, k, inv, static_cast<float>(zero), q);
}

// Each stored activation is too large by `zero`, which adds zero * col_sum[j] to the sum.
// Activations 110 and 90 with zero 100 and weights 2 and 3 sum to 490; subtracting 100 * 5 leaves
// -10, which is 10 * 2 - 10 * 3.
OSSLER_CLONES void dequantise_row(const int32_t * sums, int64_t n, float row_scale, int32_t zero,
                                  const float * col_scale, const int32_t * col_sum, const float * bias, float * y) {
    if (bias) {
        for (int64_t j = 0; j < n; ++j)
            y[j] = row_scale * col_scale[j] * static_cast<float>(sums[j] - zero * col_sum[j]) + bias[j];
    } else {
        for (int64_t j = 0; j < n; ++j) y[j] = row_scale * col_scale[j] * static_cast<float>(sums[j] - zero * col_sum[j]);
    }
}

OSSLER_CLONES void finish_float_row(const float * sums, int64_t n, const float * bias, float * y) {
    if (bias) {
        for (int64_t j = 0; j < n; ++j) y[j] = sums[j] + bias[j];
    } else {
        std::memcpy(y, sums, static_cast<size_t>(n) * sizeof(float));
    }
}

}  // namespace transcribe::int8
