/*
 * Turns float rows into unsigned bytes with a scale and zero point, and turns the integer or float
 * sums of a product back into floats. quantise_row finds the row's range first, since the scale
 * and zero point that quantise_values applies derive from it; finish_tile later needs that same
 * scale and zero point to undo the shift. Layer normalisation and the activation, scale and
 * residual step work on plain float rows. Nothing here keeps state between calls except the
 * activation limit, read once.
 */
#include "products/row_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "products/channel_vectors.h"
#include "products/int8_range.h"
#include "products/round.h"


namespace transcribe::products {

namespace {

using F16v = conformer::channel_vectors::Vec16;
using I16v = conformer::channel_vectors::Int16;
typedef uint8_t U16v __attribute__((vector_size(16), aligned(1)));
using conformer::channel_vectors::kLanes;

// The compiler builds each marked function three times and the loader picks the version for the
// processor, so callers need no dispatch.
#define OSSLER_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

using conformer::channel_vectors::load;
using conformer::channel_vectors::sigmoid16;
using conformer::channel_vectors::store;

float sum_of(const F16v & v) {
    float s = 0.0f;
    for (int64_t j = 0; j < kLanes; ++j) s += v[j];
    return s;
}

// Both bounds start at 0, so the range includes 0 even for a row of one sign. A NaN fails both
// comparisons and leaves the bounds alone, in the vector loop and in the tail.
OSSLER_CLONES void row_range(const float * v, int64_t k, float & lo_out, float & hi_out) {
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

OSSLER_CLONES void quantise_values(const float * v, int64_t k, float inv, float zf, float top_value, uint8_t * q) {
    constexpr float kShift = 12582912.0f;  // see round_even
    const F16v lo = {}, top = F16v{} + top_value;
    int64_t i = 0;
    for (; i + kLanes <= k; i += kLanes) {
        F16v t = ((load(v + i) * inv + kShift) - kShift) + zf;
        t = t > lo ? t : lo;  // NaN -> 0, as the scalar tail does
        // Both clamps come before the conversion, because a float outside the integer type's range
        // has no defined result there.
        t = t < top ? t : top;
        const U16v b = __builtin_convertvector(__builtin_convertvector(t, I16v), U16v);
        std::memcpy(q + i, &b, sizeof b);
    }
    for (; i < k; ++i) {
        const float t = round_even(v[i] * inv) + zf;
        q[i] = static_cast<uint8_t>(std::min(top_value, std::max(0.0f, t)));
    }
}

}  // namespace

void quantise_row(const float * v, int64_t k, uint8_t * q, float & scale, int32_t & zero) {
    static const int32_t top = activation_top();
    quantise_row(v, k, q, scale, zero, top);
}

void quantise_row(const float * v, int64_t k, uint8_t * q, float & scale, int32_t & zero, int32_t top) {
    float lo = 0.0f, hi = 0.0f;
    row_range(v, k, lo, hi);
    // The negated test catches an empty range, which would make inv a division by zero. The second
    // test also catches finite ends whose difference overflows. With scale 0, finish_tile's
    // product term becomes 0 for finite column scales.
    if (!(hi > lo) || !std::isfinite(hi - lo)) {
        // All zeros (or a row the float path would also spoil): nothing to keep.
        std::fill(q, q + k, uint8_t{0});
        scale = 0.0f;
        zero = 0;
        return;
    }
    scale = (hi - lo) / static_cast<float>(top);
    const float inv = 1.0f / scale;
    // For a row from -1 to 3 with top = 255, inv is 63.75 and zero is 64. Then -1 becomes -64 + 64
    // = 0, 0 becomes 64 and 3 becomes 191 + 64 = 255.
    zero = std::clamp(static_cast<int32_t>(std::lrintf(-lo * inv)), 0, top);
    quantise_values(v, k, inv, static_cast<float>(zero), static_cast<float>(top), q);
}

OSSLER_CLONES void finish_tile(const TileSums & t, const float * bias, float * y, int64_t ldy) {
    for (int64_t r = 0; r < t.m; ++r) {
        float * out = y + r * ldy;
        if (t.float_sums) {
            const float * a = static_cast<const float *>(t.sums) + r * t.lds;
            if (bias) {
                for (int64_t j = 0; j < t.n; ++j) out[j] = a[j] + bias[j];
            } else {
                std::memcpy(out, a, static_cast<size_t>(t.n) * sizeof(float));
            }
            continue;
        }
        // The bytes carry the zero point, so each sum is too large by z times the column's weight
        // sum. Bytes 10, 20, 30 with z = 10 and weights 2, -1, 3 sum to 90; 90 - 10 * 4 = 50,
        // which is 0 * 2 + 10 * -1 + 20 * 3. Both terms and their difference must fit in int32.
        const int32_t * a = static_cast<const int32_t *>(t.sums) + r * t.lds;
        const float s = t.row_scale[r];
        const int32_t z = t.zero[r];
        if (bias) {
            for (int64_t j = 0; j < t.n; ++j)
                out[j] = s * t.col_scale[j] * static_cast<float>(a[j] - z * t.col_sum[j]) + bias[j];
        } else {
            for (int64_t j = 0; j < t.n; ++j) out[j] = s * t.col_scale[j] * static_cast<float>(a[j] - z * t.col_sum[j]);
        }
    }
}

// Takes three passes: mean, squared deviations, output. Nothing is written before the last pass,
// which reads each value before storing it, so out may be v itself. A positive eps keeps rstd
// finite for a constant row.
OSSLER_CLONES void layer_norm_row(const float * v, int64_t k, float eps, const float * gamma, const float * beta,
                                  float * out) {
    F16v acc = {};
    int64_t i = 0;
    for (; i + kLanes <= k; i += kLanes) acc += load(v + i);
    float sum = sum_of(acc);
    for (; i < k; ++i) sum += v[i];
    const float mean = sum / static_cast<float>(k);
    acc = F16v{};
    for (i = 0; i + kLanes <= k; i += kLanes) {
        const F16v d = load(v + i) - mean;
        acc += d * d;
    }
    float sq = sum_of(acc);
    for (; i < k; ++i) sq += (v[i] - mean) * (v[i] - mean);
    const float rstd = 1.0f / std::sqrt(sq / static_cast<float>(k) + eps);
    for (i = 0; i + kLanes <= k; i += kLanes)
        store(out + i, (load(v + i) - mean) * rstd * load(gamma + i) + load(beta + i));
    for (; i < k; ++i) out[i] = (v[i] - mean) * rstd * gamma[i] + beta[i];
}

OSSLER_CLONES void finish_tail(float * y, int64_t m, int64_t n, int64_t ldy, bool silu, float scale,
                              const float * const * residual) {
    for (int64_t r = 0; r < m; ++r) {
        float * row = y + r * ldy;
        const float * res = residual ? residual[r] : nullptr;
        int64_t j = 0;
        for (; j + kLanes <= n; j += kLanes) {
            F16v a = load(row + j);
            if (silu) {
                F16v s = a;
                sigmoid16(s);
                a = a * s;
            }
            a = a * scale;
            if (res) a += load(res + j);
            store(row + j, a);
        }
        for (; j < n; ++j) {
            float a = row[j];
            // The same function as a * sigmoid(a) above. For a = -100 the exponential overflows to
            // infinity and the quotient is -0, not NaN.
            if (silu) a = a / (1.0f + std::exp(-a));
            a *= scale;
            row[j] = res ? res[j] + a : a;
        }
    }
}

}  // namespace transcribe::products
