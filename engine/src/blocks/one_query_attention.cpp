/*
 * Computes attention for a single query row per head as one custom ggml node. one_query_attention
 * checks the shapes and stores q, k, v and the scale in the node while the graph is built; when
 * the graph runs, one_query_op unpacks them on the participating threads, and one_head turns a
 * claimed head into scores, a softmax and a weighted sum. A head writes its own hd floats of the
 * output, so heads can finish in any order, and the scores live in a buffer per thread.
 */
#include "blocks/one_query_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "products/channel_vectors.h"
#include "products/node_share.h"

namespace transcribe::blocks {

namespace {

using conformer::channel_vectors::kLanes;
using conformer::channel_vectors::load;
using conformer::channel_vectors::store;
using F16v = conformer::channel_vectors::Vec16;

#define OSSLER_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

// Steps by the byte strides of the two outer axes, so views with gaps between rows work; the
// floats within a row must be adjacent, which one_query_attention_fits checks.
const float * at(const ggml_tensor * t, int64_t i1, int64_t i2) {
    return reinterpret_cast<const float *>(static_cast<const char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2]);
}

// The sum of the 16 lanes, as a tree of halvings (a chain of 15 scalar
// additions would bound the loop by its latency).
inline __attribute__((always_inline)) float lane_sum(const F16v & v) {
    // Adds the lanes 8, 4, 2 and then 1 apart, after which every lane holds the full sum and lane
    // 0 can be returned.
    F16v a = v + __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
    a += __builtin_shufflevector(a, a, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11);
    a += __builtin_shufflevector(a, a, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    a += __builtin_shufflevector(a, a, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    return a[0];
}

// Values per register-held block of the output.
constexpr int64_t kOutBlock = 4 * kLanes;

// One head: out[hd] = sum_t softmax_t(scale * q·k_t) v_t.
OSSLER_CLONES void one_head(const float * q, const ggml_tensor * k, const ggml_tensor * v, int64_t h, float scale,
                            float * scores, float * out) {
    const int64_t hd = k->ne[0], n = k->ne[1];
    const int64_t whole = hd / kLanes * kLanes;
    float top = -INFINITY;
    for (int64_t t = 0; t < n; ++t) {
        const float * kt = at(k, t, h);
        F16v acc = {};
        for (int64_t i = 0; i < whole; i += kLanes) acc += load(kt + i) * load(q + i);
        float s = lane_sum(acc);
        for (int64_t i = whole; i < hd; ++i) s += kt[i] * q[i];
        s *= scale;
        scores[t] = s;
        top = std::max(top, s);
    }
    float sum = 0.0f;
    for (int64_t t = 0; t < n; ++t) {
        // Subtracting the largest score keeps the exponents at or below 0, so exp cannot overflow
        // and the sum is at least 1: scores 1000 and 999 become 1 and about 0.37.
        scores[t] = std::exp(scores[t] - top);
        sum += scores[t];
    }
    const float inv = 1.0f / sum;
    // The weighted values, a block of up to 64 outputs at a time held in
    // registers across the positions.
    for (int64_t i0 = 0; i0 < whole; i0 += kOutBlock) {
        // Vectors in this block: hd = 80 gives 4 for the first block and 1 for the second. The j <
        // m test below keeps that second block from reading past the row.
        const int64_t m = std::min(kOutBlock, whole - i0) / kLanes;
        F16v a[4] = {};
        for (int64_t t = 0; t < n; ++t) {
            const float * vt = at(v, t, h) + i0;
            const float p = scores[t];
            for (int64_t j = 0; j < 4; ++j)
                if (j < m) a[j] += load(vt + j * kLanes) * p;
        }
        for (int64_t j = 0; j < m; ++j) store(out + i0 + j * kLanes, a[j] * inv);
    }
    for (int64_t i = whole; i < hd; ++i) {
        float a = 0.0f;
        for (int64_t t = 0; t < n; ++t) a += at(v, t, h)[i] * scores[t];
        out[i] = a * inv;
    }
}

void one_query_op(ggml_tensor * dst, int ith, int nth, void * user) {
    // The scale travels as the bits of the user pointer.
    const auto bits = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user));
    float scale = 0.0f;
    std::memcpy(&scale, &bits, sizeof scale);
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * v = dst->src[2];
    const int64_t H = q->ne[2], hd = q->ne[0];
    thread_local std::vector<float> scores;
    scores.resize(static_cast<size_t>(k->ne[1]));
    // The threads claim the heads as they go (runtime/node_share.h).
    node_share::for_each_chunk(dst, ith, nth, H, [&](int64_t h) {
        float * out = static_cast<float *>(dst->data) + h * hd;
        one_head(at(q, 0, h), k, v, h, scale, scores.data(), out);
    });
}

}  // namespace

bool one_query_attention_fits(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v) {
    auto plain = [](const ggml_tensor * t) { return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[3] == 1; };
    // At least one cached position is needed, since an empty softmax would divide by a zero sum.
    return plain(q) && plain(k) && plain(v) && q->ne[1] == 1 && k->ne[1] >= 1 && k->ne[0] == q->ne[0] &&
           v->ne[0] == q->ne[0] && k->ne[2] == q->ne[2] && v->ne[2] == q->ne[2] && v->ne[1] == k->ne[1];
}

ggml_tensor * one_query_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, float scale) {
    GGML_ASSERT(one_query_attention_fits(q, k, v));
    uint32_t bits = 0;
    // Carrying the bits by value means that no allocation has to outlive graph building.
    std::memcpy(&bits, &scale, sizeof bits);
    ggml_tensor * args[3] = {q, k, v};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], q->ne[2], 1, 1, args, 3, one_query_op, GGML_N_TASKS_MAX,
                          reinterpret_cast<void *>(static_cast<uintptr_t>(bits)));
}

}  // namespace transcribe::blocks
