/*
 * Computes the encoder's unmasked self-attention as one custom ggml node, working on the tensors'
 * host memory. The builder checks the operands, packs the scale into the node's user pointer and
 * lets ggml run the node on all its threads. Each thread claims pairs of a head and a block of
 * query rows, computes that block's scores into a buffer of its own, normalises them in place and
 * multiplies them with the values. Since every pair writes a separate rectangle of the output, the
 * threads need no locking among themselves.
 */
#include "arch/moonshine/moonshine_encoder_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <oneapi/dnnl/dnnl.h>

#include "arch/moonshine/moonshine_step_attention.h"
#include "blocks/channel_vectors.h"
#include "products/tile_product.h"
#include "runtime/node_share.h"

namespace transcribe::moonshine {

namespace {

using conformer::channel_vectors::exp16;
using conformer::channel_vectors::kLanes;
using conformer::channel_vectors::load;
using conformer::channel_vectors::store;
using conformer::channel_vectors::Vec16;

// Query rows per block: their scores over every frame stay in the core's cache.
constexpr int64_t kRows = 64;

// Row-major C[M, N] = A[M, K] * op(B), op(B) = B[K, N] or, with trans_b, the
// transpose of B[N, K].
void product(bool trans_b, int64_t M, int64_t N, int64_t K, const float * A, int64_t lda, const float * B,
             int64_t ldb, float * C, int64_t ldc) {
    // A beta of 0 overwrites C, so the scratch buffer and the output need no clearing first.
    const dnnl_status_t st = dnnl_sgemm('N', trans_b ? 'T' : 'N', M, N, K, 1.0f, A, lda, B, ldb, 0.0f, C, ldc);
    GGML_ASSERT(st == dnnl_success);
}

// Each of the rows of n scores in place: softmax(scale * s). The frames past
// the last whole vector go through one vector padded with -inf.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void softmax_rows(float * s, int64_t rows,
                                                                                                   int64_t n, float scale) {
    // For example, if a vector has 16 lanes, n = 50 gives whole = 48 and rest = 2.
    const int64_t whole = n / kLanes * kLanes, rest = n - whole;
    for (int64_t r = 0; r < rows; ++r) {
        float * p = s + r * n;
        Vec16 tail;
        for (int64_t j = 0; j < kLanes; ++j) tail[j] = j < rest ? p[whole + j] : -INFINITY;
        Vec16 m = tail;
        for (int64_t t = 0; t < whole; t += kLanes) {
            const Vec16 x = load(p + t);
            m = x > m ? x : m;
        }
        // Subtracting the largest score makes the largest exponent 0, so no exponential can
        // overflow. The maximum is taken before scaling, which is right only for a positive scale.
        float top = m[0];
        for (int64_t j = 1; j < kLanes; ++j) top = std::max(top, m[j]);
        const float shift = top * scale;
        Vec16 acc = {};
        for (int64_t t = 0; t < whole; t += kLanes) {
            Vec16 x = load(p + t) * scale - shift;
            exp16(x);
            store(p + t, x);
            acc += x;
        }
        if (rest) {
            tail = tail * scale - shift;  // -inf stays -inf: exp16 makes it (almost) 0
            exp16(tail);
            // The padding lanes are cleared so that they add nothing at all to the sum.
            for (int64_t j = rest; j < kLanes; ++j) tail[j] = 0.0f;
            acc += tail;
        }
        float sum = 0.0f;
        for (int64_t j = 0; j < kLanes; ++j) sum += acc[j];
        const float inv = 1.0f / sum;
        for (int64_t t = 0; t < whole; t += kLanes) store(p + t, load(p + t) * inv);
        for (int64_t j = 0; j < rest; ++j) p[whole + j] = tail[j] * inv;
    }
}

void encoder_attention_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const float scale = scale_of_user(user);
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * v = dst->src[2];
    const int64_t hd = q->ne[0], H = q->ne[1], T = q->ne[2], d = hd * H;
    const auto * qd = static_cast<const float *>(q->data);
    const auto * kd = static_cast<const float *>(k->data);
    const auto * vd = static_cast<const float *>(v->data);
    auto * out = static_cast<float *>(dst->data);
    products::single_threaded_here();
    // Kept per thread between calls, so it is reallocated only when a longer input arrives.
    thread_local std::vector<float> scores;
    scores.resize(static_cast<size_t>(kRows * T));
    // The threads claim the (head, block of rows) pairs as they go
    // (runtime/node_share.h).
    const int64_t blocks = (T + kRows - 1) / kRows;
    // With T = 150 there are 3 blocks per head. Job 8 is then head 2, starting at row 128, with
    // the 22 rows that are left.
    node_share::for_each_chunk(dst, ith, nth, H * blocks, [&](int64_t job) {
        const int64_t h = job / blocks, r0 = (job % blocks) * kRows;
        const int64_t rows = std::min(kRows, T - r0);
        // The heads of a frame lie side by side, so a stride of d steps from frame to frame while
        // the offset h * hd selects the head. This gives [rows, T] scores without copying or
        // permuting.
        product(true, rows, T, hd, qd + r0 * d + h * hd, d, kd + h * hd, d, scores.data(), T);
        softmax_rows(scores.data(), rows, T, scale);
        product(false, rows, hd, T, scores.data(), T, vd + h * hd, d, out + r0 * d + h * hd, d);
    });
}

bool contiguous_f32(const ggml_tensor * t) { return t && t->type == GGML_TYPE_F32 && ggml_is_contiguous(t); }

}  // namespace

// The node addresses rows by plain arithmetic on hd, H and T, so a gap between rows, another
// element type or a fourth dimension would make it read wrong values. The encoder graph asks this
// first and otherwise uses the general attention.
bool encoder_attention_fits(const ggml_tensor * q, const ggml_tensor * k, const ggml_tensor * v) {
    return contiguous_f32(q) && contiguous_f32(k) && contiguous_f32(v) && ggml_are_same_shape(q, k) &&
           ggml_are_same_shape(q, v) && q->ne[3] == 1 && q->ne[2] >= 1;
}

ggml_tensor * encoder_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, float scale) {
    GGML_ASSERT(encoder_attention_fits(q, k, v));
    ggml_tensor * args[3] = {q, k, v};
    // The result is already joined over the heads as [d, T], so the caller needs no reshape before
    // the output projection.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, q->ne[0] * q->ne[1], q->ne[2], 1, 1, args, 3, encoder_attention_op,
                          GGML_N_TASKS_MAX, scale_as_user(scale));
}

}  // namespace transcribe::moonshine
