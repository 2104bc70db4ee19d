#include "blocks/one_query_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "blocks/channel_vectors.h"

namespace transcribe::blocks {

namespace {

using conformer::channel_vectors::kLanes;
using conformer::channel_vectors::load;
using conformer::channel_vectors::store;
using F16v = conformer::channel_vectors::Vec16;

#define OSSLER_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

const float * at(const ggml_tensor * t, int64_t i1, int64_t i2) {
    return reinterpret_cast<const float *>(static_cast<const char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2]);
}

// One head: out[hd] = sum_t softmax_t(scale * q·k_t) v_t.
OSSLER_CLONES void one_head(const float * q, const ggml_tensor * k, const ggml_tensor * v, int64_t h, float scale,
                            float * scores, float * out) {
    const int64_t hd = k->ne[0], n = k->ne[1];
    float top = -INFINITY;
    for (int64_t t = 0; t < n; ++t) {
        const float * kt = at(k, t, h);
        F16v acc = {};
        int64_t i = 0;
        for (; i + kLanes <= hd; i += kLanes) acc += load(kt + i) * load(q + i);
        float s = 0.0f;
        for (int64_t j = 0; j < kLanes; ++j) s += acc[j];
        for (; i < hd; ++i) s += kt[i] * q[i];
        s *= scale;
        scores[t] = s;
        top = std::max(top, s);
    }
    float sum = 0.0f;
    for (int64_t t = 0; t < n; ++t) {
        scores[t] = std::exp(scores[t] - top);
        sum += scores[t];
    }
    const float inv = 1.0f / sum;
    std::fill(out, out + hd, 0.0f);
    for (int64_t t = 0; t < n; ++t) {
        const float * vt = at(v, t, h);
        const float p = scores[t] * inv;
        int64_t i = 0;
        for (; i + kLanes <= hd; i += kLanes) store(out + i, load(out + i) + load(vt + i) * p);
        for (; i < hd; ++i) out[i] += vt[i] * p;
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
    for (int64_t h = ith; h < H; h += nth) {
        float * out = static_cast<float *>(dst->data) + h * hd;
        one_head(at(q, 0, h), k, v, h, scale, scores.data(), out);
    }
}

}  // namespace

bool one_query_attention_fits(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v) {
    auto plain = [](const ggml_tensor * t) { return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->ne[3] == 1; };
    return plain(q) && plain(k) && plain(v) && q->ne[1] == 1 && k->ne[1] >= 1 && k->ne[0] == q->ne[0] &&
           v->ne[0] == q->ne[0] && k->ne[2] == q->ne[2] && v->ne[2] == q->ne[2] && v->ne[1] == k->ne[1];
}

ggml_tensor * one_query_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, float scale) {
    GGML_ASSERT(one_query_attention_fits(q, k, v));
    uint32_t bits = 0;
    std::memcpy(&bits, &scale, sizeof bits);
    ggml_tensor * args[3] = {q, k, v};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0], q->ne[2], 1, 1, args, 3, one_query_op, GGML_N_TASKS_MAX,
                          reinterpret_cast<void *>(static_cast<uintptr_t>(bits)));
}

}  // namespace transcribe::blocks
