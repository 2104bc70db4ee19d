#include "arch/encdec/step_attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "blocks/channel_vectors.h"
#include "ggml-cpu.h"

namespace transcribe::encdec {

namespace {

using conformer::channel_vectors::add_scaled;
using conformer::channel_vectors::kLanes;
using conformer::channel_vectors::load;
using conformer::channel_vectors::Vec16;

#define OSSLER_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

inline __attribute__((always_inline)) float dot(const float * a, const float * b, int64_t n) {
    Vec16 acc = {};
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) acc += load(a + i) * load(b + i);
    float s = 0.0f;
    for (int64_t j = 0; j < kLanes; ++j) s += acc[j];
    for (; i < n; ++i) s += a[i] * b[i];
    return s;
}

// Row t's values of one head as floats: in place for F32, through `tmp` for F16.
inline const float * head_row(const char * base, size_t stride, int64_t t, bool half, int64_t hd, float * tmp) {
    const char * p = base + static_cast<size_t>(t) * stride;
    if (!half) return reinterpret_cast<const float *>(p);
    ggml_cpu_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t *>(p), tmp, hd);
    return tmp;
}

// One head: k and v point at the head's values of row 0.
OSSLER_CLONES void one_head(const float * q, const char * k, const char * v, size_t stride, bool half, int64_t hd,
                            int64_t n, float scale, float * p, float * tmp, float * out) {
    float top = -INFINITY;
    for (int64_t t = 0; t < n; ++t) {
        p[t] = dot(q, head_row(k, stride, t, half, hd, tmp), hd) * scale;
        top = std::max(top, p[t]);
    }
    float sum = 0.0f;
    for (int64_t t = 0; t < n; ++t) sum += (p[t] = std::exp(p[t] - top));
    const float inv = 1.0f / sum;
    std::fill(out, out + hd, 0.0f);
    for (int64_t t = 0; t < n; ++t) add_scaled(out, head_row(v, stride, t, half, hd, tmp), p[t] * inv, hd);
}

void upto_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const auto heads = static_cast<int64_t>(reinterpret_cast<intptr_t>(user));
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * v = dst->src[2];
    const int32_t pos = *static_cast<const int32_t *>(dst->src[3]->data);
    const int64_t d = q->ne[0], hd = d / heads, capacity = k->ne[1];
    const int64_t n = std::clamp<int64_t>(int64_t{pos} + 1, 1, capacity);
    const bool half = k->type == GGML_TYPE_F16;
    const size_t es = ggml_type_size(k->type);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    thread_local std::vector<float> p, tmp;
    p.resize(static_cast<size_t>(n));
    tmp.resize(static_cast<size_t>(hd));
    const auto * qd = static_cast<const float *>(q->data);
    auto * out = static_cast<float *>(dst->data);
    for (int64_t h = ith; h < heads; h += nth) {
        const size_t off = static_cast<size_t>(h * hd) * es;
        one_head(qd + h * hd, static_cast<const char *>(k->data) + off, static_cast<const char *>(v->data) + off,
                 k->nb[1], half, hd, n, scale, p.data(), tmp.data(), out + h * hd);
    }
}

bool cache_type(const ggml_tensor * t) {
    return t && (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16) && t->nb[0] == ggml_type_size(t->type);
}

}  // namespace

ggml_tensor * self_attention_upto(ggml_context * ctx, ggml_tensor * q, ggml_tensor * keys, ggml_tensor * values,
                                  ggml_tensor * pos, int32_t heads) {
    const int64_t d = q->ne[0];
    GGML_ASSERT(q->type == GGML_TYPE_F32 && ggml_is_contiguous(q) && ggml_nelements(q) == d);
    GGML_ASSERT(heads >= 1 && d % heads == 0);
    GGML_ASSERT(cache_type(keys) && cache_type(values) && keys->type == values->type);
    GGML_ASSERT(keys->ne[0] == d && values->ne[0] == d && keys->ne[1] == values->ne[1] && keys->nb[1] == values->nb[1]);
    GGML_ASSERT(pos && pos->type == GGML_TYPE_I32 && ggml_nelements(pos) >= 1);
    ggml_tensor * args[4] = {q, keys, values, pos};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, d, 1, 1, 1, args, 4, upto_op, GGML_N_TASKS_MAX,
                          reinterpret_cast<void *>(static_cast<intptr_t>(heads)));
}

}  // namespace transcribe::encdec
