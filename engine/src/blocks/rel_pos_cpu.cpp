#include "blocks/rel_pos_cpu.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include <oneapi/dnnl/dnnl.h>

#include "products/channel_vectors.h"
#include "products/node_share.h"

namespace transcribe::conformer::channel_last {

namespace {

using namespace channel_vectors;

constexpr int64_t kQueryBlock = 32;

// The products run inside the graph's worker threads: the library must not
// start threads of its own there.
void single_threaded_here() {
    thread_local bool done = false;
    if (!done) {
        omp_set_num_threads(1);
        done = true;
    }
}

// Row-major C[M, N] = A[M, K] * B[K, N]. Both operands are read along their
// rows: the library's kernels copy such operands fastest.
void product(int64_t M, int64_t N, int64_t K, const float * A, int64_t lda, const float * B, int64_t ldb, float * C,
             int64_t ldc) {
    const dnnl_status_t st = dnnl_sgemm('N', 'N', M, N, K, 1.0f, A, lda, B, ldb, 0.0f, C, ldc);
    GGML_ASSERT(st == dnnl_success);
}

struct Job {
    const ggml_tensor *q, *k, *v, *pos, *mask;
    const float *u, *w;  // the two per-head biases [dh, heads]
    int64_t d, dh, heads, T, B;
    float scale;
    ggml_tensor * out;
};

const float * row(const ggml_tensor * t, int64_t i, int64_t b) {
    return reinterpret_cast<const float *>(static_cast<const char *>(t->data) + i * t->nb[1] + b * t->nb[2]);
}

// One step of the 16 x 16 transpose: rows r and r + b (r without bit b)
// swap their off-diagonal b x b blocks. After the steps for b = 8, 4, 2, 1
// row c holds column c. Lane c of the pair (a, z) is a[c] for c < 16 and
// z[c - 16] above.
template <int b, int... c>
inline __attribute__((always_inline)) void swap_blocks(Vec16 * x, std::integer_sequence<int, c...>) {
    constexpr int n = static_cast<int>(kLanes);
    for (int r = 0; r < n; ++r) {
        if (r & b) continue;
        const Vec16 a = x[r], z = x[r + b];
        x[r] = __builtin_shufflevector(a, z, ((c & b) ? n + c - b : c)...);
        x[r + b] = __builtin_shufflevector(a, z, ((c & b) ? n + c : c + b)...);
    }
}

template <int b>
inline __attribute__((always_inline)) void swap_blocks(Vec16 * x) {
    swap_blocks<b>(x, std::make_integer_sequence<int, static_cast<int>(kLanes)>{});
}

// dst[c * ldd + r] = src[r * lds + c] for r < rows, c < cols, by tiles of
// 16 x 16 turned in registers.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void transpose(
    const float * src, int64_t lds, int64_t rows, int64_t cols, float * dst, int64_t ldd) {
    for (int64_t r0 = 0; r0 < rows; r0 += kLanes) {
        const int64_t r1 = std::min(rows, r0 + kLanes);
        for (int64_t c0 = 0; c0 < cols; c0 += kLanes) {
            const int64_t c1 = std::min(cols, c0 + kLanes);
            if (r1 - r0 == kLanes && c1 - c0 == kLanes) {
                Vec16 x[kLanes];
                for (int r = 0; r < kLanes; ++r) x[r] = load(src + (r0 + r) * lds + c0);
                swap_blocks<8>(x);
                swap_blocks<4>(x);
                swap_blocks<2>(x);
                swap_blocks<1>(x);
                for (int c = 0; c < kLanes; ++c) store(dst + (c0 + c) * ldd + r0, x[c]);
            } else {
                for (int64_t r = r0; r < r1; ++r)
                    for (int64_t c = c0; c < c1; ++c) dst[c * ldd + r] = src[r * lds + c];
            }
        }
    }
}

// The scaled queries plus each bias for rows [i0, i0 + m) of head h.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void biased_queries(
    const Job & j, int64_t b, int64_t h, int64_t i0, int64_t m, float * qu, float * qv) {
    const int64_t dh = j.dh;
    const float * u = j.u + h * dh;
    const float * w = j.w + h * dh;
    const float s = j.scale;
    for (int64_t r = 0; r < m; ++r) {
        const float * qr = row(j.q, i0 + r, b) + h * dh;
        float * ur = qu + r * dh;
        float * wr = qv + r * dh;
        int64_t c = 0;
        for (; c + kLanes <= dh; c += kLanes) {
            const Vec16 x = load(qr + c);
            store(ur + c, (x + load(u + c)) * s);
            store(wr + c, (x + load(w + c)) * s);
        }
        for (; c < dh; ++c) {
            ur[c] = (qr[c] + u[c]) * s;
            wr[c] = (qr[c] + w[c]) * s;
        }
    }
}

// Rows [0, m) of o (row stride ldo) divided by their weight sums; rows whose
// keys were all masked become zeros.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void normalise(
    float * o, int64_t ldo, int64_t m, int64_t dh, const float * sums) {
    for (int64_t r = 0; r < m; ++r) {
        const float inv = sums[r] > 0.0f ? 1.0f / sums[r] : 0.0f;
        float * orow = o + r * ldo;
        int64_t c = 0;
        for (; c + kLanes <= dh; c += kLanes) store(orow + c, load(orow + c) * inv);
        for (; c < dh; ++c) orow[c] *= inv;
    }
}

// Scores of queries [i0, i0 + m) (content scores in s, position scores of
// offsets from p_lo in sp, both scaled already), masked and turned into
// weights; returns the sums of the rows in `sums`.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void weigh(
    const Job & j, int64_t b, int64_t h, int64_t i0, int64_t m, float * s, const float * sp, int64_t n_sp,
    int64_t p_lo, float * sums) {
    const int64_t T = j.T;
    const Vec16 neg_inf = Vec16{} - INFINITY, zero = {};
    for (int64_t r = 0; r < m; ++r) {
        const int64_t i = i0 + r;
        float * sr = s + r * T;
        // Key jj reads the position offset T - 1 - i + jj.
        const float * pr = sp + r * n_sp + (T - 1 - i - p_lo);
        const float * mr = nullptr;
        if (j.mask) {
            const ggml_tensor * mk = j.mask;
            mr = reinterpret_cast<const float *>(static_cast<const char *>(mk->data) + (i % mk->ne[1]) * mk->nb[1] +
                                                 (h % mk->ne[2]) * mk->nb[2] + (b % mk->ne[3]) * mk->nb[3]);
        }
        Vec16 vmx = neg_inf;
        int64_t c = 0;
        for (; c + kLanes <= T; c += kLanes) {
            Vec16 x = load(sr + c) + load(pr + c);
            if (mr) x += load(mr + c);
            store(sr + c, x);
            vmx = x > vmx ? x : vmx;
        }
        float mx = -INFINITY;
        for (int e = 0; e < kLanes; ++e) mx = std::max(mx, vmx[e]);
        for (; c < T; ++c) {
            float x = sr[c] + pr[c];
            if (mr) x += mr[c];
            sr[c] = x;
            mx = std::max(mx, x);
        }
        float sum = 0.0f;
        if (mx == -INFINITY) {
            std::fill(sr, sr + T, 0.0f);
        } else {
            Vec16 acc = {};
            for (c = 0; c + kLanes <= T; c += kLanes) {
                const Vec16 x = load(sr + c);
                Vec16 e = x - mx;
                exp16(e);
                e = x == neg_inf ? zero : e;
                store(sr + c, e);
                acc += e;
            }
            for (int e = 0; e < kLanes; ++e) sum += acc[e];
            for (; c < T; ++c) {
                const float e = sr[c] == -INFINITY ? 0.0f : exp1(sr[c] - mx);
                sr[c] = e;
                sum += e;
            }
        }
        sums[r] = sum;
    }
}

// Work space of one thread: the keys of one head transposed [dh, T], the
// positions a run of queries reads transposed [dh, n], and per block of
// queries the biased queries, the two score blocks and the row sums.
struct Space {
    std::vector<float> buf;
    float *kt, *pt, *qu, *qv, *s, *sp, *sums;

    void fit(int64_t T, int64_t dh, int64_t n_pos) {
        const int64_t m = kQueryBlock, n_sp = T + m - 1;
        const int64_t sizes[] = {dh * T, dh * n_pos, m * dh, m * dh, m * T, m * n_sp, m};
        int64_t total = 0;
        for (int64_t n : sizes) total += (n + kLanes - 1) / kLanes * kLanes;
        if (buf.size() < static_cast<size_t>(total)) buf.resize(static_cast<size_t>(total));
        float * p = buf.data();
        float ** parts[] = {&kt, &pt, &qu, &qv, &s, &sp, &sums};
        for (int x = 0; x < 7; ++x) {
            *parts[x] = p;
            p += (sizes[x] + kLanes - 1) / kLanes * kLanes;
        }
    }
};

// Queries [ia, ib) of head h of batch item b.
void attend_run(const Job & j, int64_t b, int64_t h, int64_t ia, int64_t ib, Space & sp) {
    const int64_t T = j.T, dh = j.dh;
    // Keys and the positions the run reads, transposed once for all its blocks.
    transpose(row(j.k, 0, b) + h * dh, j.k->nb[1] / 4, T, dh, sp.kt, T);
    const int64_t n_run = T + (ib - ia) - 1;  // offsets the run reads
    const int64_t p_run = T - 1 - (ib - 1);   // the first of them
    const auto * p0 = reinterpret_cast<const float *>(static_cast<const char *>(j.pos->data) + p_run * j.pos->nb[1] +
                                                      h * j.pos->nb[2]);
    transpose(p0, j.pos->nb[1] / 4, n_run, dh, sp.pt, n_run);
    const int64_t ldo = j.out->nb[1] / 4;
    for (int64_t i0 = ia; i0 < ib; i0 += kQueryBlock) {
        const int64_t m = std::min(kQueryBlock, ib - i0);
        const int64_t n_sp = T + m - 1;             // offsets the block reads
        const int64_t p_lo = T - 1 - (i0 + m - 1);  // the first of them
        biased_queries(j, b, h, i0, m, sp.qu, sp.qv);
        product(m, T, dh, sp.qu, dh, sp.kt, T, sp.s, T);
        product(m, n_sp, dh, sp.qv, dh, sp.pt + (p_lo - p_run), n_run, sp.sp, n_sp);
        weigh(j, b, h, i0, m, sp.s, sp.sp, n_sp, p_lo, sp.sums);
        float * o = reinterpret_cast<float *>(static_cast<char *>(j.out->data) + i0 * j.out->nb[1] +
                                              b * j.out->nb[2]) +
                    h * dh;
        product(m, dh, T, sp.s, T, row(j.v, 0, b) + h * dh, j.v->nb[1] / 4, o, ldo);
        normalise(o, ldo, m, dh, sp.sums);
    }
}

void rel_pos_op(ggml_tensor * dst, int ith, int nth, void * user) {
    single_threaded_here();
    const ggml_tensor * pos = dst->src[3];
    Job j{};
    j.q = dst->src[0];
    j.k = dst->src[1];
    j.v = dst->src[2];
    j.pos = pos;
    j.u = static_cast<const float *>(dst->src[4]->data);
    j.w = static_cast<const float *>(dst->src[5]->data);
    j.mask = dst->src[6];
    j.d = dst->ne[0];
    j.dh = pos->ne[0];
    j.heads = pos->ne[2];
    j.T = dst->ne[1];
    j.B = dst->ne[2];
    std::memcpy(&j.scale, &user, sizeof j.scale);
    j.out = dst;
    // The threads claim runs of query blocks of one head as they go
    // (runtime/node_share.h): about six runs a thread, each whole blocks
    // from the head's first row, so a run's rows come out the same
    // whichever thread takes it.
    const int64_t T = j.T, heads_all = j.B * j.heads;
    const int64_t blocks = (T + kQueryBlock - 1) / kQueryBlock;
    const int64_t per_run = std::min(blocks, node_share::chunk_units(heads_all * blocks, nth, 6, 1));
    const int64_t runs = (blocks + per_run - 1) / per_run;
    thread_local Space space;
    space.fit(T, j.dh, pos->ne[1]);
    node_share::for_each_chunk(dst, ith, nth, heads_all * runs, [&](int64_t c) {
        const int64_t bh = c / runs, ia = c % runs * per_run * kQueryBlock;
        attend_run(j, bh / j.heads, bh % j.heads, ia, std::min(T, ia + per_run * kQueryBlock), space);
    });
}

bool rows_of_floats(const ggml_tensor * t) {
    return t->type == GGML_TYPE_F32 && t->nb[0] == sizeof(float) && t->nb[1] % sizeof(float) == 0;
}

}  // namespace

ggml_tensor * rel_pos_attention(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v,
                                ggml_tensor * positions, ggml_tensor * bias_u, ggml_tensor * bias_v,
                                ggml_tensor * mask, float scale) {
    const int64_t d = q->ne[0], T = q->ne[1], B = q->ne[2];
    const int64_t dh = positions->ne[0], heads = positions->ne[2];
    const bool shapes = dh * heads == d && positions->ne[1] == 2 * T - 1 && positions->ne[3] == 1 &&
                        ggml_are_same_shape(q, k) && ggml_are_same_shape(q, v) && q->ne[3] == 1 &&
                        ggml_nelements(bias_u) == d && ggml_nelements(bias_v) == d;
    if (!shapes || !rows_of_floats(q) || !rows_of_floats(k) || !rows_of_floats(v) || !rows_of_floats(positions)) {
        return nullptr;
    }
    if (mask && !(mask->type == GGML_TYPE_F32 && mask->nb[0] == sizeof(float) && mask->ne[0] == T &&
                  T % mask->ne[1] == 0 && heads % mask->ne[2] == 0 && B % mask->ne[3] == 0)) {
        return nullptr;
    }
    auto f32 = [&](ggml_tensor * t) {
        if (t->type != GGML_TYPE_F32) t = ggml_cast(ctx, t, GGML_TYPE_F32);
        return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
    };
    ggml_tensor * args[7] = {q, k, v, positions, f32(bias_u), f32(bias_v), mask};
    void * user = nullptr;
    std::memcpy(&user, &scale, sizeof scale);
    ggml_tensor * y = ggml_custom_4d(ctx, GGML_TYPE_F32, d, T, B, 1, args, mask ? 7 : 6, rel_pos_op, GGML_N_TASKS_MAX, user);
    node_share::reset(y);
    return y;
}

}  // namespace transcribe::conformer::channel_last
