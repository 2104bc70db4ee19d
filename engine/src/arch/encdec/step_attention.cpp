#include "arch/encdec/step_attention.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "blocks/channel_vectors.h"
#include <immintrin.h>

namespace transcribe::encdec {

namespace {

using conformer::channel_vectors::add_scaled;
using conformer::channel_vectors::dot;
using conformer::channel_vectors::softmax_in_place;

#define OSSLER_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

// n halves to floats, through the widest conversion the processor has.
// (GCC 12's header trips its own uninitialised-value warning in the 512-bit
// conversion.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) void halves_avx512(const ggml_fp16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm512_storeu_ps(y + i, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(x + i))));
    }
    for (; i < n; ++i) y[i] = ggml_fp16_to_fp32(x[i]);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

__attribute__((target("avx,f16c"))) void halves_f16c(const ggml_fp16_t * x, float * y, int64_t n) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x + i))));
    }
    for (; i < n; ++i) y[i] = ggml_fp16_to_fp32(x[i]);
}

void halves_plain(const ggml_fp16_t * x, float * y, int64_t n) {
    for (int64_t i = 0; i < n; ++i) y[i] = ggml_fp16_to_fp32(x[i]);
}

using Halves = void (*)(const ggml_fp16_t *, float *, int64_t);

Halves halves() {
    static const Halves chosen = __builtin_cpu_supports("avx512f") ? halves_avx512
                                 : __builtin_cpu_supports("avx2")  ? halves_f16c  // AVX2 processors convert halves
                                                                   : halves_plain;
    return chosen;
}

// Where a thread's heads of one cache row are read from: in place for F32
// rows, through `buf` for F16 ones (one conversion per row).
struct Rows {
    const char * base;  // the first head's first value in row 0
    size_t stride;      // bytes from row to row
    Halves half;    // null: F32 rows
    int64_t width;  // values of the thread's heads in a row
    float * buf;

    const float * at(int64_t t) const {
        const char * p = base + static_cast<size_t>(t) * stride;
        if (!half) return reinterpret_cast<const float *>(p);
        half(reinterpret_cast<const ggml_fp16_t *>(p), buf, width);
        return buf;
    }
};

// Heads [0, nh) of the thread over rows 0..n-1: p holds n scores per head,
// out the heads' hd values each.
OSSLER_CLONES void heads_over_rows(const float * q, const Rows & keys, const Rows & values, int64_t nh, int64_t hd,
                                   int64_t n, float scale, float * p, float * out) {
    for (int64_t t = 0; t < n; ++t) {
        const float * k = keys.at(t);
        for (int64_t h = 0; h < nh; ++h) p[h * n + t] = dot(q + h * hd, k + h * hd, hd) * scale;
    }
    std::fill(out, out + nh * hd, 0.0f);
    for (int64_t h = 0; h < nh; ++h) {
        const float inv = softmax_in_place(p + h * n, n);
        for (int64_t t = 0; t < n; ++t) p[h * n + t] *= inv;
    }
    for (int64_t t = 0; t < n; ++t) {
        const float * v = values.at(t);
        for (int64_t h = 0; h < nh; ++h) add_scaled(out + h * hd, v + h * hd, p[h * n + t], hd);
    }
}

void rows_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const auto heads = static_cast<int64_t>(reinterpret_cast<intptr_t>(user));
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * v = dst->src[2];
    const int64_t d = q->ne[0], hd = d / heads, capacity = k->ne[1];
    const int64_t h0 = heads * ith / nth, h1 = heads * (ith + 1) / nth, nh = h1 - h0;
    if (nh < 1) return;
    int64_t n = capacity;
    if (dst->src[3]) n = std::clamp<int64_t>(int64_t{*static_cast<const int32_t *>(dst->src[3]->data)} + 1, 1, capacity);
    const Halves half = k->type == GGML_TYPE_F16 ? halves() : nullptr;
    const size_t off = static_cast<size_t>(h0 * hd) * ggml_type_size(k->type);
    thread_local std::vector<float> p, buf;
    p.resize(static_cast<size_t>(nh * n));
    buf.resize(static_cast<size_t>(nh * hd));
    const Rows keys{static_cast<const char *>(k->data) + off, k->nb[1], half, nh * hd, buf.data()};
    const Rows values{static_cast<const char *>(v->data) + off, v->nb[1], half, nh * hd, buf.data()};
    heads_over_rows(static_cast<const float *>(q->data) + h0 * hd, keys, values, nh, hd, n,
                    1.0f / std::sqrt(static_cast<float>(hd)), p.data(), static_cast<float *>(dst->data) + h0 * hd);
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
