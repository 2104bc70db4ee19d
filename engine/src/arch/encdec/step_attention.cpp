#include "arch/encdec/step_attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "blocks/channel_vectors.h"

namespace transcribe::encdec {

namespace {

using conformer::channel_vectors::exp16;
using conformer::channel_vectors::kLanes;
using conformer::channel_vectors::load;
using conformer::channel_vectors::store;
using conformer::channel_vectors::Vec16;

typedef _Float16 Half16 __attribute__((vector_size(32), aligned(2)));

#define OSSLER_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#define OSSLER_INLINE inline __attribute__((always_inline))

// The 16 values of a cache row from element i on, as floats (vectors go
// out by reference: the "default" clone has no wide registers to return them in).
template <bool kHalf>
OSSLER_INLINE void row16(const char * row, int64_t i, Vec16 & out) {
    if constexpr (kHalf) {
        out = __builtin_convertvector(*reinterpret_cast<const Half16 *>(row + i * 2), Vec16);
    } else {
        out = load(reinterpret_cast<const float *>(row) + i);
    }
}

template <bool kHalf>
OSSLER_INLINE float row1(const char * row, int64_t i) {
    if constexpr (kHalf) {
        return static_cast<float>(reinterpret_cast<const _Float16 *>(row)[i]);
    } else {
        return reinterpret_cast<const float *>(row)[i];
    }
}

// p[t] = exp(p[t] - max), returns 1 / sum.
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

// One head: k and v point at the head's first value in row 0, row t at
// + t * stride bytes.
template <bool kHalf>
OSSLER_INLINE void one_head(const float * q, const char * k, const char * v, size_t stride, int64_t hd, int64_t n,
                            float scale, float * p, float * out) {
    const int64_t whole = hd / kLanes * kLanes;
    for (int64_t t = 0; t < n; ++t) {
        const char * kr = k + static_cast<size_t>(t) * stride;
        Vec16 acc = {}, x;
        for (int64_t i = 0; i < whole; i += kLanes) {
            row16<kHalf>(kr, i, x);
            acc += x * load(q + i);
        }
        float s = 0.0f;
        for (int64_t j = 0; j < kLanes; ++j) s += acc[j];
        for (int64_t i = whole; i < hd; ++i) s += row1<kHalf>(kr, i) * q[i];
        p[t] = s * scale;
    }
    const float inv = softmax_in_place(p, n);
    std::fill(out, out + hd, 0.0f);
    for (int64_t t = 0; t < n; ++t) {
        const char * vr = v + static_cast<size_t>(t) * stride;
        const float w = p[t] * inv;
        Vec16 x;
        for (int64_t i = 0; i < whole; i += kLanes) {
            row16<kHalf>(vr, i, x);
            store(out + i, load(out + i) + x * w);
        }
        for (int64_t i = whole; i < hd; ++i) out[i] += row1<kHalf>(vr, i) * w;
    }
}

OSSLER_CLONES void head_f16(const float * q, const char * k, const char * v, size_t stride, int64_t hd, int64_t n,
                            float scale, float * p, float * out) {
    one_head<true>(q, k, v, stride, hd, n, scale, p, out);
}

OSSLER_CLONES void head_f32(const float * q, const char * k, const char * v, size_t stride, int64_t hd, int64_t n,
                            float scale, float * p, float * out) {
    one_head<false>(q, k, v, stride, hd, n, scale, p, out);
}

void rows_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const auto heads = static_cast<int64_t>(reinterpret_cast<intptr_t>(user));
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * v = dst->src[2];
    const int64_t d = q->ne[0], hd = d / heads, capacity = k->ne[1];
    int64_t n = capacity;
    if (dst->src[3]) n = std::clamp<int64_t>(int64_t{*static_cast<const int32_t *>(dst->src[3]->data)} + 1, 1, capacity);
    const bool half = k->type == GGML_TYPE_F16;
    const size_t es = ggml_type_size(k->type);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    thread_local std::vector<float> p;
    p.resize(static_cast<size_t>(n));
    const auto * qd = static_cast<const float *>(q->data);
    auto * out = static_cast<float *>(dst->data);
    for (int64_t h = ith; h < heads; h += nth) {
        const size_t off = static_cast<size_t>(h * hd) * es;
        const char * kh = static_cast<const char *>(k->data) + off;
        const char * vh = static_cast<const char *>(v->data) + off;
        (half ? head_f16 : head_f32)(qd + h * hd, kh, vh, k->nb[1], hd, n, scale, p.data(), out + h * hd);
    }
}

bool cache_rows(const ggml_tensor * t) {
    return t && (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16) && t->nb[0] == ggml_type_size(t->type);
}

}  // namespace

ggml_tensor * attention_over_rows(ggml_context * ctx, ggml_tensor * q, ggml_tensor * keys, ggml_tensor * values,
                                  ggml_tensor * pos, int32_t heads) {
    const int64_t d = q->ne[0];
    GGML_ASSERT(q->type == GGML_TYPE_F32 && ggml_is_contiguous(q) && ggml_nelements(q) == d);
    GGML_ASSERT(heads >= 1 && d % heads == 0);
    GGML_ASSERT(cache_rows(keys) && cache_rows(values) && keys->type == values->type);
    GGML_ASSERT(keys->ne[0] == d && values->ne[0] == d && keys->ne[1] == values->ne[1] && keys->ne[1] >= 1);
    GGML_ASSERT(keys->nb[1] == values->nb[1]);
    GGML_ASSERT(!pos || (pos->type == GGML_TYPE_I32 && ggml_nelements(pos) >= 1));
    ggml_tensor * args[4] = {q, keys, values, pos};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, d, 1, 1, 1, args, pos ? 4 : 3, rows_op, GGML_N_TASKS_MAX,
                          reinterpret_cast<void *>(static_cast<intptr_t>(heads)));
}

}  // namespace transcribe::encdec
