#include "arch/encdec/step_attention.h"

#include "products/registry.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

#include "blocks/channel_vectors.h"
#include <immintrin.h>

namespace transcribe::encdec {

namespace {

using conformer::channel_vectors::add_scaled;
using conformer::channel_vectors::kLanes;
using conformer::channel_vectors::load;
using conformer::channel_vectors::store;
using conformer::channel_vectors::Vec16;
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

constexpr int64_t kAhead = 6;  // rows
constexpr int64_t kBlock = 8;  // rows of values summed at a time

// Where a thread's heads of one cache row are read from: in place for F32
// rows, through `buf` for F16 ones (one conversion per row).
struct Rows {
    const char * base;  // the first head's first value in row 0
    size_t stride;      // bytes from row to row
    Halves half;    // null: F32 rows
    int64_t width;  // values of the thread's heads in a row
    float * buf;

    // Row t, asking for row t + kAhead on the way: a row's products take
    // less time than memory takes to answer, and rows a stride apart are not
    // a stream the processor prefetches well.
    const float * at(int64_t t, float * to) const {
        const char * p = base + static_cast<size_t>(t) * stride;
        const char * ahead = p + kAhead * stride;
        const size_t bytes = static_cast<size_t>(width) * (half ? sizeof(ggml_fp16_t) : sizeof(float));
        for (size_t b = 0; b < bytes; b += 64) __builtin_prefetch(ahead + b);
        if (!half) return reinterpret_cast<const float *>(p);
        half(reinterpret_cast<const ggml_fp16_t *>(p), to, width);
        return to;
    }
    const float * at(int64_t t) const { return at(t, buf); }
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

// Rows [t0, t1) of every head into one part: per head the largest score m,
// the sum s of exp(score - m) and the values weighted by those, unscaled
// (heads' parts laid out [m, s, hd values] one after the other).
OSSLER_CLONES void part_over_rows(const float * q, const Rows & keys, const Rows & values, int64_t heads, int64_t hd,
                                  int64_t t0, int64_t t1, float scale, float * p, float * part) {
    const int64_t n = t1 - t0, d = heads * hd;
    for (int64_t t = 0; t < n; ++t) {
        const float * k = keys.at(t0 + t);
        for (int64_t h = 0; h < heads; ++h) p[h * n + t] = dot(q + h * hd, k + h * hd, hd) * scale;
    }
    for (int64_t h = 0; h < heads; ++h) {
        float * ph = p + h * n;
        float * out = part + h * (hd + 2);
        out[0] = *std::max_element(ph, ph + n);
        out[1] = 1.0f / softmax_in_place(ph, n);
        std::fill(out + 2, out + 2 + hd, 0.0f);
    }
    // The weighted values kBlock rows at a time, so that each head's sums
    // are loaded and stored once a block rather than once a row.
    const float * v[kBlock];
    for (int64_t t = 0; t < n; t += kBlock) {
        const int64_t m = std::min(kBlock, n - t);
        for (int64_t r = 0; r < m; ++r) v[r] = values.at(t0 + t + r, values.buf + r * d);
        for (int64_t h = 0; h < heads; ++h) {
            float * out = part + h * (hd + 2) + 2;
            const float * w = p + h * n + t;
            int64_t c = 0;
            for (; c + kLanes <= hd; c += kLanes) {
                Vec16 acc = load(out + c);
                for (int64_t r = 0; r < m; ++r) acc += load(v[r] + h * hd + c) * w[r];
                store(out + c, acc);
            }
            for (; c < hd; ++c) {
                for (int64_t r = 0; r < m; ++r) out[c] += v[r][h * hd + c] * w[r];
            }
        }
    }
}

// The parts of every head merged: weights exp(m_i - max m) on each part's sum
// and values.
void merge_parts(const float * parts, int64_t count, int64_t heads, int64_t hd, float * out) {
    const int64_t stride = heads * (hd + 2);
    for (int64_t h = 0; h < heads; ++h) {
        float top = -INFINITY;
        for (int64_t i = 0; i < count; ++i) top = std::max(top, parts[i * stride + h * (hd + 2)]);
        float sum = 0.0f;
        float * o = out + h * hd;
        std::fill(o, o + hd, 0.0f);
        for (int64_t i = 0; i < count; ++i) {
            const float * part = parts + i * stride + h * (hd + 2);
            const float w = std::exp(part[0] - top);
            sum += w * part[1];
            add_scaled(o, part + 2, w, hd);
        }
        const float inv = 1.0f / sum;
        for (int64_t j = 0; j < hd; ++j) o[j] *= inv;
    }
}

// A node over many rows splits the rows rather than the heads: into parts of
// about kRowsPerPart rows that the threads claim as they go, each thread then
// streaming whole rows of its own (a split by heads has every thread read a
// slice of every row, which the processors' prefetchers serve poorly), and
// the last thread to leave merges the parts in their order. The parts follow
// from the row count alone, so that the result does not depend on the number
// of threads. The claim counter and the count of threads that have left live
// in spare words of the node's operation parameters (the custom operation's
// own take the first words; ggml zeroes the rest when it makes the node); the
// merging thread sets both back to zero for the graph's next run. Every
// worker thread enters every node, and the next node starts only when all
// have left.
constexpr int kClaimSlot = 14, kLeftSlot = 15;
static_assert(sizeof(ggml_tensor::op_params) >= (kLeftSlot + 1) * sizeof(int32_t));
constexpr int64_t kRowsPerPart = 128;  // fewer rows cost more to merge than a split saves

int64_t parts_of(int64_t n) { return n / kRowsPerPart; }

size_t scratch_floats(int64_t d, int64_t heads, int64_t capacity) {
    return static_cast<size_t>(parts_of(capacity) * (d + 2 * heads));
}

// The node's user word: the head count and which optional sources follow q,
// keys and values (the position, then the parts' room).
constexpr int64_t kHeadsMask = (int64_t{1} << 20) - 1, kHasPos = int64_t{1} << 20, kHasScratch = int64_t{1} << 21;

Rows rows_of(const ggml_tensor * t, int64_t first, int64_t width, float * buf) {
    const Halves half = t->type == GGML_TYPE_F16 ? halves() : nullptr;
    const size_t off = static_cast<size_t>(first) * ggml_type_size(t->type);
    return Rows{static_cast<const char *>(t->data) + off, t->nb[1], half, width, buf};
}

void rows_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const auto packed = static_cast<int64_t>(reinterpret_cast<intptr_t>(user));
    const int64_t heads = packed & kHeadsMask;
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * v = dst->src[2];
    const ggml_tensor * pos = (packed & kHasPos) ? dst->src[3] : nullptr;
    const ggml_tensor * scratch = (packed & kHasScratch) ? dst->src[pos ? 4 : 3] : nullptr;
    const int64_t d = q->ne[0], hd = d / heads, capacity = k->ne[1];
    int64_t n = capacity;
    if (pos) n = std::clamp<int64_t>(int64_t{*static_cast<const int32_t *>(pos->data)} + 1, 1, capacity);
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    const auto * qv = static_cast<const float *>(q->data);
    auto * y = static_cast<float *>(dst->data);
    thread_local std::vector<float> p, buf, out;

    const int64_t parts = scratch ? parts_of(n) : 0;
    if (parts >= 2) {
        auto * all = static_cast<float *>(scratch->data);
        std::atomic_ref<int32_t> claim(dst->op_params[kClaimSlot]), left(dst->op_params[kLeftSlot]);
        for (int32_t c = claim.fetch_add(1, std::memory_order_relaxed); c < parts;
             c = claim.fetch_add(1, std::memory_order_relaxed)) {
            const int64_t t0 = n * c / parts, t1 = n * (c + 1) / parts;
            p.resize(static_cast<size_t>(heads * (t1 - t0)));
            buf.resize(static_cast<size_t>(kBlock * d));
            part_over_rows(qv, rows_of(k, 0, d, buf.data()), rows_of(v, 0, d, buf.data()), heads, hd, t0, t1, scale,
                           p.data(), all + c * (d + 2 * heads));
        }
        if (left.fetch_add(1, std::memory_order_acq_rel) == nth - 1) {
            merge_parts(all, parts, heads, hd, y);
            claim.store(0, std::memory_order_relaxed);
            left.store(0, std::memory_order_relaxed);
        }
        return;
    }

    const int64_t h0 = heads * ith / nth, h1 = heads * (ith + 1) / nth, nh = h1 - h0;
    if (nh < 1) return;
    p.resize(static_cast<size_t>(nh * n));
    buf.resize(static_cast<size_t>(nh * hd));
    out.resize(static_cast<size_t>(nh * hd));
    // Summed apart and written once: threads' heads may share a cache line of the output.
    heads_over_rows(qv + h0 * hd, rows_of(k, h0 * hd, nh * hd, buf.data()), rows_of(v, h0 * hd, nh * hd, buf.data()),
                    nh, hd, n, scale, p.data(), out.data());
    std::copy(out.begin(), out.end(), y + h0 * hd);
}

bool cache_rows(const ggml_tensor * t) {
    return t && (t->type == GGML_TYPE_F32 || t->type == GGML_TYPE_F16) && t->nb[0] == ggml_type_size(t->type);
}

}  // namespace

ggml_tensor * attention_over_rows(ggml_context * ctx, ggml_tensor * q, ggml_tensor * keys, ggml_tensor * values,
                                  ggml_tensor * pos, int32_t heads) {
    const int64_t d = q->ne[0];
    GGML_ASSERT(q->type == GGML_TYPE_F32 && ggml_is_contiguous(q) && ggml_nelements(q) == d);
    GGML_ASSERT(heads >= 1 && heads <= kHeadsMask && d % heads == 0);
    GGML_ASSERT(cache_rows(keys) && cache_rows(values) && keys->type == values->type);
    GGML_ASSERT(keys->ne[0] == d && values->ne[0] == d && keys->ne[1] == values->ne[1] && keys->ne[1] >= 1);
    GGML_ASSERT(keys->nb[1] == values->nb[1]);
    GGML_ASSERT(!pos || (pos->type == GGML_TYPE_I32 && ggml_nelements(pos) >= 1));
    // Room for the parts of a node over enough rows to split them.
    ggml_tensor * scratch = nullptr;
    if (parts_of(keys->ne[1]) >= 2) {
        scratch = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, static_cast<int64_t>(scratch_floats(d, heads, keys->ne[1])));
    }
    ggml_tensor * args[5] = {q, keys, values};
    int n_args = 3;
    int64_t packed = heads;
    if (pos) {
        args[n_args++] = pos;
        packed |= kHasPos;
    }
    if (scratch) {
        args[n_args++] = scratch;
        packed |= kHasScratch;
    }
    ggml_tensor * y = ggml_custom_4d(ctx, GGML_TYPE_F32, d, 1, 1, 1, args, n_args, rows_op, GGML_N_TASKS_MAX,
                                     reinterpret_cast<void *>(static_cast<intptr_t>(packed)));
    y->op_params[kClaimSlot] = y->op_params[kLeftSlot] = 0;
    return y;
}

bool is_attention_over_rows(const ggml_tensor * t) { return products::custom_fun_is(t, rows_op); }

}  // namespace transcribe::encdec
