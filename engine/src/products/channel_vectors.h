// Loops over the channels of one frame or pixel for the CPU kernels of the
// convolution blocks: whole vectors of 16 floats, then the rest one by one.
// Everything here is inlined into the callers, which are compiled once per
// instruction set (target_clones), so the vectors use the widest registers
// the processor has.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml.h"

// No helper takes or returns a vector by value: the callers are also
// compiled for processors without the wide registers (the "default" clone),
// where a vector passed by value would need a calling convention that does
// not exist there. Vectors go in and out by reference; after inlining the
// code is the same.

namespace transcribe::conformer::channel_vectors {

typedef float Vec16 __attribute__((vector_size(64), aligned(4)));
typedef int32_t Int16 __attribute__((vector_size(64), aligned(4)));
constexpr int64_t kLanes = 16;

#define OSSLER_INLINE inline __attribute__((always_inline))

// The 16 floats at p (any alignment of a float), read where they lie.
OSSLER_INLINE const Vec16 & load(const float * p) { return *reinterpret_cast<const Vec16 *>(p); }
OSSLER_INLINE void store(float * p, const Vec16 & v) { *reinterpret_cast<Vec16 *>(p) = v; }

// out = bias, or 0 without one.
OSSLER_INLINE void start_pixel(float * out, const float * bias, int64_t C) {
    if (bias) std::memcpy(out, bias, static_cast<size_t>(C) * sizeof(float));
    else std::fill(out, out + C, 0.0f);
}

// out += k * v.
OSSLER_INLINE void add_scaled(float * out, const float * k, float v, int64_t C) {
    int64_t c = 0;
    for (; c + kLanes <= C; c += kLanes) store(out + c, load(out + c) + load(k + c) * v);
    for (; c < C; ++c) out[c] += k[c] * v;
}

// out += k * x, element by element.
OSSLER_INLINE void add_product(float * out, const float * k, const float * x, int64_t C) {
    int64_t c = 0;
    for (; c + kLanes <= C; c += kLanes) store(out + c, load(out + c) + load(k + c) * load(x + c));
    for (; c < C; ++c) out[c] += k[c] * x[c];
}

// out = ReLU(out) (when asked) times m.
OSSLER_INLINE void end_pixel(float * out, int64_t C, bool relu, float m) {
    if (!relu && m == 1.0f) return;
    const Vec16 zero = {};
    int64_t c = 0;
    for (; c + kLanes <= C; c += kLanes) {
        Vec16 a = load(out + c);
        if (relu) a = a > zero ? a : zero;
        store(out + c, a * m);
    }
    for (; c < C; ++c) out[c] = (relu ? std::max(out[c], 0.0f) : out[c]) * m;
}

// x = e^x to about 2e-7 relative: x = n ln 2 + r with |r| <= ln 2 / 2, e^r
// by its Taylor series to r^7, 2^n put into the exponent bits. Inputs are
// clamped to the range where the result is a normal float; NaN stays NaN.
OSSLER_INLINE void exp16(Vec16 & x) {
    const Vec16 lo = x - x + -87.0f, hi = x - x + 88.0f;
    x = x < lo ? lo : x;
    x = x > hi ? hi : x;
    const float round_magic = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
    const Vec16 n = (x * 1.44269504088896341f + round_magic) - round_magic;
    const Vec16 r = (x - n * 0.693145751953125f) - n * 1.428606765330187e-06f;
    Vec16 p = r * (1.0f / 5040.0f) + (1.0f / 720.0f);
    p = p * r + (1.0f / 120.0f);
    p = p * r + (1.0f / 24.0f);
    p = p * r + (1.0f / 6.0f);
    p = p * r + 0.5f;
    p = p * r + 1.0f;
    p = p * r + 1.0f;
    const Int16 bits = (__builtin_convertvector(n, Int16) + 127) << 23;
    Vec16 scale;
    std::memcpy(&scale, &bits, sizeof scale);
    x = p * scale;
}

// x = 1 / (1 + e^-x).
OSSLER_INLINE void sigmoid16(Vec16 & x) {
    x = -x;
    exp16(x);
    x = 1.0f / (1.0f + x);
}

OSSLER_INLINE float exp1(float x) {
    Vec16 v = {};
    v[0] = x;
    exp16(v);
    return v[0];
}

// sum of a[i] * b[i], i < n.
OSSLER_INLINE float dot(const float * a, const float * b, int64_t n) {
    Vec16 acc = {};
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) acc += load(a + i) * load(b + i);
    float s = 0.0f;
    for (int64_t j = 0; j < kLanes; ++j) s += acc[j];
    for (; i < n; ++i) s += a[i] * b[i];
    return s;
}

// p[t] = exp(p[t] - max), returns 1 / sum (the scores of one attention row).
OSSLER_INLINE float softmax_in_place(float * p, int64_t n) {
    float top = -INFINITY;
    for (int64_t t = 0; t < n; ++t) top = std::max(top, p[t]);
    Vec16 acc = {};
    int64_t t = 0;
    for (; t + kLanes <= n; t += kLanes) {
        Vec16 x = load(p + t) - top;
        exp16(x);
        store(p + t, x);
        acc += x;
    }
    float sum = 0.0f;
    for (int64_t j = 0; j < kLanes; ++j) sum += acc[j];
    for (; t < n; ++t) sum += (p[t] = std::exp(p[t] - top));
    return 1.0f / sum;
}

#undef OSSLER_INLINE

// Kernel [KW, KH, 1, C] (F32 or F16, any strides) as floats, tap-major:
// out[(kh * KW + kw) * C + c].
inline void load_tap_major(const ggml_tensor * k, std::vector<float> & out) {
    const int64_t KW = k->ne[0], KH = k->ne[1], C = k->ne[3];
    out.resize(static_cast<size_t>(KW * KH * C));
    for (int64_t c = 0; c < C; ++c)
        for (int64_t kh = 0; kh < KH; ++kh)
            for (int64_t kw = 0; kw < KW; ++kw) {
                const char * e = static_cast<const char *>(k->data) + kw * k->nb[0] + kh * k->nb[1] + c * k->nb[3];
                const float v = k->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(*reinterpret_cast<const ggml_fp16_t *>(e))
                                                         : *reinterpret_cast<const float *>(e);
                out[static_cast<size_t>((kh * KW + kw) * C + c)] = v;
            }
}

}  // namespace transcribe::conformer::channel_vectors
