/*
 * Attention kernels for single decoder steps, run as custom ggml operations on float tensors in
 * host memory. One operation transposes projected frames so that each channel lies contiguous over
 * time, and the cross-attention operation then reads keys and values in that layout.
 * Self-attention instead walks cache rows and stops at the current position, so it needs no mask.
 * The public functions check shapes and add a node while the graph is built; the work happens at
 * compute time, split over threads by head or by channel tile, with no two threads writing the
 * same values.
 */
#include "arch/moonshine/moonshine_step_attention.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "blocks/channel_vectors.h"

namespace transcribe::moonshine {

namespace {

using conformer::channel_vectors::add_scaled;
using conformer::channel_vectors::dot;
using conformer::channel_vectors::kLanes;
using conformer::channel_vectors::load;
using conformer::channel_vectors::softmax_in_place;
using conformer::channel_vectors::store;
using conformer::channel_vectors::Vec16;

// Compiles a function once per listed instruction level, and the best one the processor supports
// is chosen when the program is loaded.
#define OSSLER_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

// Positions whose scores are held in registers at once.
constexpr int64_t kBlock = 4 * kLanes;

// Strides are in bytes, so the offset is added to a char pointer before the cast; rows with
// padding between them are therefore handled.
const float * f32_at(const ggml_tensor * t, int64_t i1, int64_t i2 = 0) {
    return reinterpret_cast<const float *>(static_cast<const char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2]);
}


// One head of one query row over channel-major keys and values: k and v
// point at the head's first channel, channel i at + i * ld.
OSSLER_CLONES void by_channel_head(const float * q, const float * k, const float * v, int64_t ld, int64_t hd,
                                   int64_t T, float scale, float * p, float * out) {
    int64_t t0 = 0;
    for (; t0 + kBlock <= T; t0 += kBlock) {
        // Four accumulators stay in registers through the whole channel loop, so p is written once
        // per block instead of once per channel.
        Vec16 a[4] = {};
        for (int64_t i = 0; i < hd; ++i) {
            const float * kr = k + i * ld + t0;
            const float qi = q[i];
            for (int64_t j = 0; j < 4; ++j) a[j] += load(kr + j * kLanes) * qi;
        }
        for (int64_t j = 0; j < 4; ++j) store(p + t0 + j * kLanes, a[j] * scale);
    }
    for (; t0 + kLanes <= T; t0 += kLanes) {
        Vec16 a = {};
        for (int64_t i = 0; i < hd; ++i) a += load(k + i * ld + t0) * q[i];
        store(p + t0, a * scale);
    }
    for (; t0 < T; ++t0) {
        float s = 0.0f;
        for (int64_t i = 0; i < hd; ++i) s += k[i * ld + t0] * q[i];
        p[t0] = s * scale;
    }
    // The weights left in p are not yet normalised; the returned factor completes them, applied
    // once per output channel rather than to each weight. Scores 1 and 3 give weights of about
    // 0.12 and 0.88, so values 10 and 20 mix to about 18.8.
    const float inv = softmax_in_place(p, T);
    for (int64_t i = 0; i < hd; ++i) out[i] = dot(p, v + i * ld, T) * inv;
}

void by_channel_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const float scale = scale_of_user(user);
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * v = dst->src[2];
    const int64_t hd = q->ne[0], H = q->ne[1], n = q->ne[2], T = k->ne[0];
    const int64_t ld = k->nb[1] / sizeof(float);  // the same for the values
    // Scratch space per thread, kept between calls so that a step does not allocate again unless T
    // has grown.
    thread_local std::vector<float> p;
    p.resize(static_cast<size_t>(T));
    // Each job is one head of one query row, dealt out in turn: with 8 heads, one row and 4
    // threads, thread 1 takes heads 1 and 5. Job 10 with 8 heads is row 1, head 2.
    for (int64_t job = ith; job < n * H; job += nth) {
        const int64_t r = job / H, h = job % H;
        float * out = reinterpret_cast<float *>(static_cast<char *>(dst->data) + r * dst->nb[1]) + h * hd;
        by_channel_head(f32_at(q, h, r), f32_at(k, h * hd), f32_at(v, h * hd), ld, hd, T, scale, p.data(), out);
    }
}

// One head over rows of the cache: k and v point at the head's values of
// position 0, position t at + t * ld.
OSSLER_CLONES void by_row_head(const float * q, const float * k, const float * v, int64_t ld, int64_t hd, int64_t n,
                               float scale, float * p, float * out) {
    // Here a position's channels are contiguous, so each score is one dot product along a row.
    for (int64_t t = 0; t < n; ++t) p[t] = dot(q, k + t * ld, hd) * scale;
    const float inv = softmax_in_place(p, n);
    // The sum below adds onto out, which still holds whatever the buffer contained before.
    std::fill(out, out + hd, 0.0f);
    for (int64_t t = 0; t < n; ++t) add_scaled(out, v + t * ld, p[t] * inv, hd);
}

void upto_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const float scale = scale_of_user(user);
    const ggml_tensor * q = dst->src[0];
    const ggml_tensor * k = dst->src[1];
    const ggml_tensor * v = dst->src[2];
    // Read at compute time, not when the graph is built, so one fixed graph serves every step as
    // the position input changes.
    const int32_t pos = *static_cast<const int32_t *>(dst->src[3]->data);
    const int64_t hd = q->ne[0], H = q->ne[1], capacity = k->ne[1];
    // Position 4 attends to rows 0 to 4, so n is 5. The clamp keeps n from 1 to the capacity, so
    // the softmax has at least one score and no row past the cache is read.
    const int64_t n = std::clamp<int64_t>(int64_t{pos} + 1, 1, capacity);
    thread_local std::vector<float> p;
    p.resize(static_cast<size_t>(n));
    for (int64_t h = ith; h < H; h += nth) {
        by_row_head(f32_at(q, h), f32_at(k, 0) + h * hd, f32_at(v, 0) + h * hd, k->nb[1] / sizeof(float), hd, n, scale,
                    p.data(), static_cast<float *>(dst->data) + h * hd);
    }
}

// Square tiles of the transposition: a tile's rows and columns stay cached.
constexpr int64_t kTile = 16;

void store_by_channel_op(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b, int ith, int nth,
                         void * user) {
    (void)a;
    (void)user;
    const int64_t T = dst->ne[0], d = dst->ne[1];
    const auto * src = static_cast<const float *>(b->data);
    const int64_t tiles = (d + kTile - 1) / kTile;
    // Threads get whole, adjoining tile ranges: 18 tiles over 4 threads split into 0-3, 4-8, 9-12
    // and 13-17. No destination row is shared.
    for (int64_t tile = tiles * ith / nth; tile < tiles * (ith + 1) / nth; ++tile) {
        // The last tile may be narrow: with d = 40 it covers channels 32 to 39.
        const int64_t c0 = tile * kTile, c1 = std::min(d, c0 + kTile);
        for (int64_t t0 = 0; t0 < T; t0 += kTile) {
            const int64_t t1 = std::min(T, t0 + kTile);
            for (int64_t c = c0; c < c1; ++c) {
                auto * row = reinterpret_cast<float *>(static_cast<char *>(dst->data) + c * dst->nb[1]);
                // Frame t, channel c moves from src[t * d + c] to row c, column t; the source
                // index assumes frames packed without gaps.
                for (int64_t t = t0; t < t1; ++t) row[t] = src[t * d + c];
            }
        }
    }
}

// Requires neighbouring elements to be adjacent, as the kernels step through rows by plain float
// pointers. Strides between rows may still be larger.
bool plain_f32(const ggml_tensor * t) { return t && t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float); }

}  // namespace

ggml_tensor * cross_attention_by_channel(ggml_context * ctx, ggml_tensor * q, ggml_tensor * keys, ggml_tensor * values,
                                         float scale) {
    const int64_t d = q->ne[0] * q->ne[1];
    GGML_ASSERT(plain_f32(q) && plain_f32(keys) && plain_f32(values) && q->ne[3] == 1);
    GGML_ASSERT(keys->ne[1] == d && values->ne[1] == d && keys->ne[0] == values->ne[0] && keys->ne[0] >= 1);
    // The kernel takes its channel stride from the keys and applies it to the values too.
    GGML_ASSERT(keys->nb[1] == values->nb[1]);
    // The order fixes the src indices that the operation reads. The scale travels in the user
    // pointer, so no storage has to outlive graph building.
    ggml_tensor * args[3] = {q, keys, values};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, d, q->ne[2], 1, 1, args, 3, by_channel_op, GGML_N_TASKS_MAX,
                          scale_as_user(scale));
}

// Returns a node that writes into dst's own storage, and the copy takes place only if that node is
// part of the computed graph. src holds one frame per row, dst one channel per row, so their two
// dimensions are swapped.
ggml_tensor * store_by_channel(ggml_context * ctx, ggml_tensor * dst, ggml_tensor * src) {
    GGML_ASSERT(plain_f32(dst) && src->type == GGML_TYPE_F32 && ggml_is_contiguous(src));
    GGML_ASSERT(dst->ne[0] == src->ne[1] && dst->ne[1] == src->ne[0] && dst->ne[2] == 1 && dst->ne[3] == 1 &&
                ggml_nelements(src) == src->ne[0] * src->ne[1]);
    return ggml_map_custom2_inplace(ctx, dst, src, store_by_channel_op, GGML_N_TASKS_MAX, nullptr);
}

ggml_tensor * self_attention_upto(ggml_context * ctx, ggml_tensor * q, ggml_tensor * keys, ggml_tensor * values,
                                  ggml_tensor * pos, float scale) {
    const int64_t d = q->ne[0] * q->ne[1];
    // One query row only, because the operation derives a single prefix length from the first
    // element of pos and applies it to every head.
    GGML_ASSERT(plain_f32(q) && plain_f32(keys) && plain_f32(values) && q->ne[2] == 1 && q->ne[3] == 1);
    GGML_ASSERT(keys->ne[0] == d && values->ne[0] == d && keys->ne[1] == values->ne[1] && keys->nb[1] == values->nb[1]);
    GGML_ASSERT(pos && pos->type == GGML_TYPE_I32 && ggml_nelements(pos) >= 1);
    ggml_tensor * args[4] = {q, keys, values, pos};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, d, 1, 1, 1, args, 4, upto_op, GGML_N_TASKS_MAX, scale_as_user(scale));
}

}  // namespace transcribe::moonshine
