// The per-row work around a packed product: converting activation rows
// before it and turning its sums back into floats after it. Compiled once per
// instruction set (the code is otherwise built for plain x86-64), so the
// loops use the widest vectors the processor has.
#pragma once

#include <cstdint>

namespace transcribe::products {

// q = clamp(round_half_even(v / scale) + zero, 0, top) over k values, with
// scale = (max - min) / top over the row and its zero (both including 0, so
// that 0 is exact). An all-zero row, or one whose range is not finite, gives
// zeros with scale 0 and zero point 0. Without `top`, the int8 product's on
// this processor: activation_top() (products/int8_range.h), 255 or 127.
void quantise_row(const float * v, int64_t k, uint8_t * q, float & scale, int32_t & zero);
void quantise_row(const float * v, int64_t k, uint8_t * q, float & scale, int32_t & zero, int32_t top);

// One tile of a product back in floats: for rows r < m and columns j < n,
// y[r * ldy + j] = row_scale[r] * col_scale[j] * (sums[r * lds + j] - zero[r]
// * col_sum[j]) (+ bias[j]) for int8 sums, or sums[r * lds + j] (+ bias[j])
// for float sums (row_scale, zero, col_scale and col_sum then unused).
struct TileSums {
    const void * sums = nullptr;
    bool float_sums = false;
    int64_t m = 0, n = 0, lds = 0;
    const float * row_scale = nullptr;
    const int32_t * zero = nullptr;
    const float * col_scale = nullptr;
    const int32_t * col_sum = nullptr;
};
void finish_tile(const TileSums & t, const float * bias, float * y, int64_t ldy);

// out = (v - mean) / sqrt(variance + eps) * gamma + beta over k values (the
// variance of the row about its mean, divided by k).
void layer_norm_row(const float * v, int64_t k, float eps, const float * gamma, const float * beta, float * out);

// y[r * ldy + j] = residual[r][j] + scale * f(y[r * ldy + j]) for r < m,
// j < n, f being SiLU when `silu` is set and the identity otherwise;
// residual may be null (then 0).
void finish_tail(float * y, int64_t m, int64_t n, int64_t ldy, bool silu, float scale,
                 const float * const * residual);

}  // namespace transcribe::products
