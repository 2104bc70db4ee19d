/*
 * Multiplies weight rows with one float vector, a dot product per row, for Q8_0, F16 and F32
 * weights. make_row_weight copies a tensor into a RowWeight, splitting Q8_0 into values and scales
 * and widening other types to floats. row_products picks the kernel by type and processor, while
 * half_row_products runs the F16 kernels on rows left in the caller's memory. row_product builds a
 * graph node whose worker threads claim ranges of rows, add an optional second product and bias,
 * and write separate parts of the output.
 */
#include "products/row_weight.h"

#include <cpuid.h>

#include <algorithm>
#include <cstring>

#include <immintrin.h>

#include "products/channel_vectors.h"
#include "ggml-backend.h"
#include "products/node_share.h"

namespace transcribe::products {

namespace {

using F16v = conformer::channel_vectors::Vec16;
using conformer::channel_vectors::kLanes;
using conformer::channel_vectors::load;

// Used for the F32 kernel only, which is written with generic vectors; the F16 and Q8_0 kernels
// use intrinsics and are chosen by row_kernels().
#define OSSLER_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

constexpr int64_t kBlock = 32;  // values per Q8_0 block
// Mirrors the tensor's bytes, which make_row_weight casts to this type: a half-precision scale,
// then its 32 values. The size check below guards against padding, which would shift every block
// after the first.
struct Q8Block {
    ggml_fp16_t d;
    int8_t q[kBlock];
};
static_assert(sizeof(Q8Block) == 34);

// Forced inline so that each clone of rows_f32 compiles it with its own instruction set instead of
// calling out to baseline code.
inline __attribute__((always_inline)) float sum_of(const F16v & v) {
    float s = 0.0f;
    for (int64_t j = 0; j < kLanes; ++j) s += v[j];
    return s;
}

// Writes y[j] at the row's absolute index, not relative to j0, as the other kernels do too;
// threads with separate ranges can therefore share one y.
OSSLER_CLONES void rows_f32(const RowWeight & w, const float * x, int64_t j0, int64_t j1, float * y) {
    const int64_t k = w.k;
    for (int64_t j = j0; j < j1; ++j) {
        const auto * r = reinterpret_cast<const float *>(w.row(j));
        // Four separate sums let the additions overlap instead of each waiting for the one before.
        // With 16 lanes and k = 100, the first loop takes 64 values, the second 32 and the scalar
        // tail 4.
        F16v a0 = {}, a1 = {}, a2 = {}, a3 = {};
        int64_t i = 0;
        for (; i + 4 * kLanes <= k; i += 4 * kLanes) {
            a0 += load(r + i) * load(x + i);
            a1 += load(r + i + kLanes) * load(x + i + kLanes);
            a2 += load(r + i + 2 * kLanes) * load(x + i + 2 * kLanes);
            a3 += load(r + i + 3 * kLanes) * load(x + i + 3 * kLanes);
        }
        for (; i + kLanes <= k; i += kLanes) a0 += load(r + i) * load(x + i);
        float s = sum_of((a0 + a1) + (a2 + a3));
        for (; i < k; ++i) s += r[i] * x[i];
        y[j] = s;
    }
}

// F16 rows where they lie: row j at base + j * stride bytes, k halves each.
struct HalfRows {
    // Borrowed, not owned: the bytes must outlive the call. The same view serves a RowWeight's own
    // copy and rows in a caller's memory.
    const uint8_t * base;
    // Counted in bytes, so rows may lie further apart than their 2 * k bytes of values.
    size_t stride;
    int64_t k;
    const ggml_fp16_t * row(int64_t j) const {
        return reinterpret_cast<const ggml_fp16_t *>(base + static_cast<size_t>(j) * stride);
    }
};

// Plain code for processors without AVX2 (GCC widens bytes and halves one
// value at a time, so the vector versions below use intrinsics).
void rows_f16_plain(const HalfRows & w, const float * x, int64_t j0, int64_t j1, float * y) {
    for (int64_t j = j0; j < j1; ++j) {
        const ggml_fp16_t * r = w.row(j);
        float s = 0.0f;
        for (int64_t i = 0; i < w.k; ++i) s += ggml_fp16_to_fp32(r[i]) * x[i];
        y[j] = s;
    }
}

// k is a multiple of the block: one sum of 32 products per block, then
// scaled by the block's scale.
void rows_q8_0_plain(const RowWeight & w, const float * x, int64_t j0, int64_t j1, float * y) {
    // A row of k = 64 has two blocks, so its result is d[0] times the sum over values 0 to 31 plus
    // d[1] times the sum over values 32 to 63.
    const int64_t blocks = w.k / kBlock;
    for (int64_t j = j0; j < j1; ++j) {
        const auto * q = reinterpret_cast<const int8_t *>(w.row(j));
        const float * d = w.row_scales(j);
        float s = 0.0f;
        for (int64_t b = 0; b < blocks; ++b) {
            float part = 0.0f;
            for (int64_t i = b * kBlock; i < (b + 1) * kBlock; ++i) part += static_cast<float>(q[i]) * x[i];
            s += part * d[b];
        }
        y[j] = s;
    }
}

// GCC 12 takes the intrinsics' undefined pass-through vectors for
// uninitialised reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define OSSLER_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,fma,f16c")))
// These attributes let the kernels use instructions that the rest of the build does not assume.
// Running one on a processor without them faults, so a kernel must be chosen no wider than
// row_kernels() reports.
#define OSSLER_AVX2 __attribute__((target("avx2,fma,f16c")))

OSSLER_AVX512 void rows_f16_avx512(const HalfRows & w, const float * x, int64_t j0, int64_t j1, float * y) {
    const int64_t k = w.k;
    for (int64_t j = j0; j < j1; ++j) {
        const ggml_fp16_t * r = w.row(j);
        __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
        int64_t i = 0;
        // Each step takes 32 halves into two sums. For k = 80 two steps cover 64 values and the
        // scalar loop below does the remaining 16, so nothing is read past the row's end.
        for (; i + 32 <= k; i += 32) {
            a0 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(r + i))),
                                 _mm512_loadu_ps(x + i), a0);
            a1 = _mm512_fmadd_ps(_mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(r + i + 16))),
                                 _mm512_loadu_ps(x + i + 16), a1);
        }
        float s = _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
        for (; i < k; ++i) s += _cvtsh_ss(r[i]) * x[i];
        y[j] = s;
    }
}

// Needs no tail loop, because k is a multiple of 32 and each block fills exactly two vectors of
// 16.
OSSLER_AVX512 void rows_q8_0_avx512(const RowWeight & w, const float * x, int64_t j0, int64_t j1, float * y) {
    const int64_t blocks = w.k / kBlock;
    for (int64_t j = j0; j < j1; ++j) {
        const auto * q = reinterpret_cast<const int8_t *>(w.row(j));
        const float * d = w.row_scales(j);
        __m512 acc = _mm512_setzero_ps();
        for (int64_t b = 0; b < blocks; ++b) {
            const int64_t i = b * kBlock;
            // Bytes are sign-extended to 32 bits before becoming floats, so -1 stays -1 rather
            // than turning into 255.
            const __m512 lo = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q + i))));
            const __m512 hi =
                _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q + i + 16))));
            const __m512 part = _mm512_fmadd_ps(hi, _mm512_loadu_ps(x + i + 16), _mm512_mul_ps(lo, _mm512_loadu_ps(x + i)));
            // The scale belongs to the whole block, so it multiplies the block's lanes once, after
            // the 32 products, and the lanes are added up only at the end of the row.
            acc = _mm512_fmadd_ps(part, _mm512_set1_ps(d[b]), acc);
        }
        y[j] = _mm512_reduce_add_ps(acc);
    }
}

// Folds the vector in halves: 1 to 8 become 6, 8, 10, 12, then 16 and 20, then 36.
OSSLER_AVX2 float sum8(__m256 v) {
    const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));
    return _mm_cvtss_f32(_mm_add_ss(q, _mm_movehdup_ps(q)));
}

OSSLER_AVX2 void rows_f16_avx2(const HalfRows & w, const float * x, int64_t j0, int64_t j1, float * y) {
    const int64_t k = w.k;
    for (int64_t j = j0; j < j1; ++j) {
        const ggml_fp16_t * r = w.row(j);
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        int64_t i = 0;
        // The same scheme as the AVX-512 version at half the width: 16 halves a step in two sums,
        // with up to 15 values left for the scalar loop.
        for (; i + 16 <= k; i += 16) {
            a0 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(r + i))),
                                 _mm256_loadu_ps(x + i), a0);
            a1 = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(r + i + 8))),
                                 _mm256_loadu_ps(x + i + 8), a1);
        }
        float s = sum8(_mm256_add_ps(a0, a1));
        for (; i < k; ++i) s += _cvtsh_ss(r[i]) * x[i];
        y[j] = s;
    }
}

OSSLER_AVX2 void rows_q8_0_avx2(const RowWeight & w, const float * x, int64_t j0, int64_t j1, float * y) {
    const int64_t blocks = w.k / kBlock;
    for (int64_t j = j0; j < j1; ++j) {
        const auto * q = reinterpret_cast<const int8_t *>(w.row(j));
        const float * d = w.row_scales(j);
        __m256 acc = _mm256_setzero_ps();
        for (int64_t b = 0; b < blocks; ++b) {
            const int64_t i = b * kBlock;
            // Starts from zero for each block, since values under different scales cannot share a
            // sum before they are scaled.
            __m256 part = _mm256_setzero_ps();
            for (int64_t e = 0; e < kBlock; e += 8) {
                // Loads exactly 8 bytes, so the last group of the last row does not read beyond
                // the end of the values.
                const __m256 v = _mm256_cvtepi32_ps(
                    _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(q + i + e))));
                part = _mm256_fmadd_ps(v, _mm256_loadu_ps(x + i + e), part);
            }
            acc = _mm256_fmadd_ps(part, _mm256_set1_ps(d[b]), acc);
        }
        y[j] = sum8(acc);
    }
}

#pragma GCC diagnostic pop

// Runs on each worker thread of the node. The user word points to the caller's RowProductWeights,
// which is only read here, and dst->src holds the inputs in the order row_product put them.
void row_product_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const auto & w = *static_cast<const RowProductWeights *>(user);
    const int64_t n = w.first->n;
    auto * y = static_cast<float *>(dst->data);
    const float * b = nullptr;
    // The bias follows the activations, so its place is 2 with a second product and 1 without. A
    // null source there means no bias.
    int next = w.second ? 2 : 1;
    if (next < GGML_MAX_SRC && dst->src[next]) b = static_cast<const float *>(dst->src[next]->data);
    // Scratch for the second product, one per thread and kept between nodes. It has room for all n
    // rows because the kernels write at absolute row indices, though a chunk fills and reads only
    // j0 to j1.
    thread_local std::vector<float> part;
    if (w.second) part.resize(static_cast<size_t>(n));
    // Rows in chunks of whole groups of four (the kernels' step), claimed as
    // the threads go (runtime/node_share.h): each row comes out the same
    // whichever thread takes it.
    const int64_t chunk = (node_share::chunk_units(n, nth, 4, 16) + 3) / 4 * 4;
    // The chunk count rounds up and the last chunk is cut at n: with n = 1030 and chunks of 64
    // rows there are 17, the last covering rows 1024 to 1029. Each chunk finishes its rows
    // completely, second product and bias included, so threads need no locking on y.
    node_share::for_each_chunk(dst, ith, nth, (n + chunk - 1) / chunk, [&](int64_t c) {
        const int64_t j0 = c * chunk, j1 = std::min(n, j0 + chunk);
        row_products(*w.first, static_cast<const float *>(dst->src[0]->data), j0, j1, y);
        if (w.second) {
            row_products(*w.second, static_cast<const float *>(dst->src[1]->data), j0, j1, part.data());
            for (int64_t j = j0; j < j1; ++j) y[j] += part[static_cast<size_t>(j)];
        }
        if (b) {
            for (int64_t j = j0; j < j1; ++j) y[j] += b[j];
        }
    });
}

}  // namespace

// Copies the weight, so the result does not depend on the tensor's memory afterwards. On false,
// out must not be used: an unsupported type is noticed only after out has been reset and given its
// k and n.
bool make_row_weight(const ggml_tensor * w, RowWeight & out, std::string & error) {
    if (!w || !w->data || !ggml_is_contiguous(w) || w->ne[0] < 1) {
        error = "a row weight needs a contiguous tensor with data";
        return false;
    }
    const int64_t k = w->ne[0], n = ggml_nrows(w);
    std::vector<uint8_t> raw(ggml_nbytes(w));
    // A tensor in a backend buffer may lie outside host memory, so its bytes are fetched through
    // the backend; only one without a buffer is copied directly.
    if (w->buffer) ggml_backend_tensor_get(w, raw.data(), 0, raw.size());
    else std::memcpy(raw.data(), w->data, raw.size());
    out = RowWeight{};
    out.k = k;
    out.n = n;
    // Separates scales from values so that the kernels read each as a plain array. For k = 64 and
    // n = 2, the 4 blocks of 34 bytes become 128 value bytes and 4 floats; row 1 starts at value
    // 64 and scale 2.
    if (w->type == GGML_TYPE_Q8_0) {
        const int64_t blocks = k / kBlock;
        out.type = GGML_TYPE_Q8_0;
        out.row_bytes = static_cast<size_t>(k);
        out.values.resize(static_cast<size_t>(k * n));
        out.scales.resize(static_cast<size_t>(blocks * n));
        const auto * src = reinterpret_cast<const Q8Block *>(raw.data());
        for (int64_t b = 0; b < blocks * n; ++b) {
            out.scales[static_cast<size_t>(b)] = ggml_fp16_to_fp32(src[b].d);
            std::memcpy(out.values.data() + b * kBlock, src[b].q, kBlock);
        }
        return true;
    }
    // These types already have the layout their kernels read, so the fetched bytes are moved in
    // without a second copy.
    if (w->type == GGML_TYPE_F16 || w->type == GGML_TYPE_F32) {
        out.type = w->type;
        out.row_bytes = static_cast<size_t>(k) * ggml_type_size(w->type);
        out.values = std::move(raw);
        return true;
    }
    // Other types are widened once here, so the products need no kernel for them. This costs 4
    // bytes per value in memory.
    const auto * traits = ggml_get_type_traits(w->type);
    if (!traits || !traits->to_float) {
        error = std::string("a row weight cannot widen type ") + ggml_type_name(w->type);
        return false;
    }
    std::vector<float> wide(static_cast<size_t>(k * n));
    traits->to_float(raw.data(), wide.data(), k * n);
    row_weight_from_floats(wide.data(), k, n, out);
    return true;
}

// Copies v, which the caller may free afterwards. Since out is reset before the copy, v must not
// point into out's own values.
void row_weight_from_floats(const float * v, int64_t k, int64_t n, RowWeight & out) {
    out = RowWeight{};
    out.type = GGML_TYPE_F32;
    out.k = k;
    out.n = n;
    out.row_bytes = static_cast<size_t>(k) * sizeof(float);
    out.values.resize(out.row_bytes * static_cast<size_t>(n));
    std::memcpy(out.values.data(), v, out.values.size());
}

namespace {

// The half-precision conversions (CPUID leaf 1, ECX bit 29); not every
// compiler's __builtin_cpu_supports knows their name.
bool has_f16c() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // A processor without leaf 1 makes __get_cpuid return 0, which counts as not having the
    // conversions.
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & (1u << 29)) != 0;
}

}  // namespace

// Detects the processor once, on the first call, and returns the stored answer from then on; the
// static's initialisation is thread-safe. The widest set is tested first, since a processor with
// AVX-512 would also pass the AVX2 test.
RowKernels row_kernels() {
    static const RowKernels widest = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vl"))
            return RowKernels::avx512;
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && has_f16c())
            return RowKernels::avx2;
        return RowKernels::plain;
    }();
    return widest;
}

namespace {

void half_rows_with(RowKernels kernels, const HalfRows & w, const float * x, int64_t j0, int64_t j1, float * y) {
    if (kernels == RowKernels::avx512) rows_f16_avx512(w, x, j0, j1, y);
    else if (kernels == RowKernels::avx2) rows_f16_avx2(w, x, j0, j1, y);
    else rows_f16_plain(w, x, j0, j1, y);
}

}  // namespace

// Reads the rows in place, without building a RowWeight. Row j starts at rows + j * stride, so
// rows must point at row 0 even when j0 is greater than 0.
void half_row_products(const void * rows, size_t stride, int64_t k, const float * x, int64_t j0, int64_t j1,
                       float * y) {
    half_rows_with(row_kernels(), HalfRows{static_cast<const uint8_t *>(rows), stride, k}, x, j0, j1, y);
}

// Takes the kernels as an argument, so that a particular set can be run on purpose; the caller
// must not ask for more than row_kernels() allows.
void row_products_with(RowKernels kernels, const RowWeight & w, const float * x, int64_t j0, int64_t j1, float * y) {
    switch (w.type) {
        case GGML_TYPE_Q8_0:
            if (kernels == RowKernels::avx512) rows_q8_0_avx512(w, x, j0, j1, y);
            else if (kernels == RowKernels::avx2) rows_q8_0_avx2(w, x, j0, j1, y);
            else rows_q8_0_plain(w, x, j0, j1, y);
            return;
        case GGML_TYPE_F16: half_rows_with(kernels, HalfRows{w.values.data(), w.row_bytes, w.k}, x, j0, j1, y); return;
        // make_row_weight and row_weight_from_floats produce only Q8_0, F16 and F32, so this is
        // the F32 case. It ignores `kernels`, as the clones of rows_f32 are chosen by the loader.
        default: rows_f32(w, x, j0, j1, y); return;
    }
}

void row_products(const RowWeight & w, const float * x, int64_t j0, int64_t j1, float * y) {
    row_products_with(row_kernels(), w, x, j0, j1, y);
}

ggml_tensor * row_product(ggml_context * ctx, const RowProductWeights & w, ggml_tensor * x1, ggml_tensor * x2,
                          ggml_tensor * bias) {
    // The activations must be a single vector: the element count has to equal k, so a batch of
    // several rows is refused here.
    GGML_ASSERT(w.first && x1->type == GGML_TYPE_F32 && ggml_is_contiguous(x1) && ggml_nelements(x1) == w.first->k);
    // A second weight and its activations come together or not at all. The two may differ in k but
    // must agree in n, since their results are added row by row.
    GGML_ASSERT(!w.second == !x2);
    if (w.second) {
        GGML_ASSERT(w.second->n == w.first->n && x2->type == GGML_TYPE_F32 && ggml_is_contiguous(x2) &&
                    ggml_nelements(x2) == w.second->k);
    }
    GGML_ASSERT(!bias || (bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && ggml_nelements(bias) == w.first->n));
    // Inputs are packed without gaps, and row_product_op works out the bias's place by the same
    // rule, so the two must change together.
    ggml_tensor * args[3] = {x1};
    int n_args = 1;
    if (x2) args[n_args++] = x2;
    if (bias) args[n_args++] = bias;
    // The node stores the address of w, not a copy, so w and the weights it points to must stay in
    // place until the graph has run for the last time.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w.first->n, 1, 1, 1, args, n_args, row_product_op, GGML_N_TASKS_MAX,
                          const_cast<RowProductWeights *>(&w));
}

}  // namespace transcribe::products
