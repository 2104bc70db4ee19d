// The per-row work around a packed product: converting activation rows
// before it and turning its sums back into floats after it. Compiled once per
// instruction set (the code is otherwise built for plain x86-64), so the
// loops use the widest vectors the processor has.
#pragma once

#include <cstdint>

namespace transcribe::int8 {

// q = clamp(round_half_even(v / scale) + zero, 0, 255) over k values, with
// scale = (max - min) / 255 over the row and its zero (both including 0, so
// that 0 is exact). An all-zero row, or one whose range is not finite, gives
// zeros with scale 0 and zero point 0.
void quantise_row(const float * v, int64_t k, uint8_t * q, float & scale, int32_t & zero);

// y[j] = row_scale * col_scale[j] * (sums[j] - zero * col_sum[j]) (+ bias[j])
// for j < n: one row of an int8 product back in floats.
void dequantise_row(const int32_t * sums, int64_t n, float row_scale, int32_t zero, const float * col_scale,
                    const int32_t * col_sum, const float * bias, float * y);

// y[j] = sums[j] (+ bias[j]) for j < n: one row of a bf16 product.
void finish_float_row(const float * sums, int64_t n, const float * bias, float * y);

// out = (v - mean) / sqrt(variance + eps) * gamma + beta over k values (the
// variance of the row about its mean, divided by k).
void layer_norm_row(const float * v, int64_t k, float eps, const float * gamma, const float * beta, float * out);

// y[j] = residual[j] + scale * f(y[j]) for j < n, f being SiLU when `silu`
// is set and the identity otherwise; residual may be null (then 0).
void finish_tail_row(float * y, int64_t n, bool silu, float scale, const float * residual);

}  // namespace transcribe::int8
