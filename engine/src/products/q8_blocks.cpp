#include "products/q8_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include "ggml-cpu.h"
#include "ggml.h"

namespace transcribe::products {

namespace {

constexpr int64_t kBlock = 32;       // values per block
constexpr size_t kBlockBytes = 34;   // half scale + 32 bytes
constexpr int64_t kGroup = 16;       // activation rows per tile vector

inline float half_at(const uint8_t * p) {
    ggml_fp16_t h;
    std::memcpy(&h, p, sizeof h);
    return ggml_fp16_to_fp32(h);
}

// Plain code: per block the exact integer sum, then scaled by both scales.
void products_plain(const Q8Rows & w, const Q8Acts & x, int64_t j0, int64_t j1, float * y, int64_t ldy) {
    const int64_t blocks = w.k / kBlock;
    for (int64_t r = 0; r < x.m; ++r) {
        const int8_t * q = x.q.data() + r * w.k;
        const float * d = x.scale.data() + r * blocks;
        for (int64_t j = j0; j < j1; ++j) {
            const uint8_t * row = w.data + static_cast<size_t>(j) * w.row_bytes();
            float s = 0.0f;
            for (int64_t b = 0; b < blocks; ++b) {
                const uint8_t * blk = row + b * kBlockBytes;
                const auto * wq = reinterpret_cast<const int8_t *>(blk + 2);
                int32_t sum = 0;
                for (int64_t i = 0; i < kBlock; ++i) sum += int32_t(wq[i]) * int32_t(q[b * kBlock + i]);
                s = std::fma(static_cast<float>(sum), half_at(blk) * d[b], s);
            }
            y[r * ldy + j] = s;
        }
    }
}

// GCC 12 takes the intrinsics' undefined pass-through vectors for
// uninitialised reads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#define OSSLER_VNNI __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx512vnni,fma,f16c")))

OSSLER_VNNI inline float half_f16c(const uint8_t * p) {
    uint16_t h;
    std::memcpy(&h, p, sizeof h);
    return _cvtsh_ss(h);
}

OSSLER_VNNI inline int32_t sum_epi32(__m256i v) {
    const __m128i h = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    const __m128i q = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4e));
    return _mm_cvtsi128_si32(_mm_add_epi32(q, _mm_shuffle_epi32(q, 0xb1)));
}

// The byte dot product takes one operand unsigned: the weights' magnitudes
// go against the activations carrying the weights' signs. A weight byte may
// be -128 (its magnitude 128 is still exact as an unsigned byte), while the
// activations, quantised as ggml quantises them, stay within -127..127, so
// giving them the sign never overflows a byte.

// One weight row against one activation row, block by block.
OSSLER_VNNI float row_vnni(const uint8_t * row, const int8_t * q, const float * d, int64_t blocks) {
    float acc = 0.0f;
    for (int64_t b = 0; b < blocks; ++b) {
        const uint8_t * blk = row + b * kBlockBytes;
        const __m256i xs = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + b * kBlock));
        const __m256i wq = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(blk + 2));
        const __m256i p = _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_abs_epi8(wq), _mm256_sign_epi8(xs, wq));
        acc = __builtin_fmaf(static_cast<float>(sum_epi32(p)), half_f16c(blk) * d[b], acc);
    }
    return acc;
}

// One activation row against four weight rows at a time, two blocks per
// vector: each weight row's magnitudes go against the activations carrying
// that row's signs; each block's exact sum is then scaled and added in block order, as
// the many-row kernel and the plain code do, so that a row's product does not
// depend on how many rows share the call.
OSSLER_VNNI void four_rows_vnni(const Q8Rows & w, const int8_t * q, const float * d, int64_t j, float * y) {
    const int64_t blocks = w.k / kBlock;
    const size_t rb = w.row_bytes();
    const uint8_t * rows = w.data + static_cast<size_t>(j) * rb;
    // The rows lie one after the other, and four rows read side by side are
    // four short streams that the processor's own prefetchers follow poorly:
    // while these are multiplied, the next four are fetched to the first-level
    // cache and the four twelve rows further on to the second level, at the
    // pace they are read (prefetches past the matrix's end are harmless).
    const char * near = reinterpret_cast<const char *>(rows + 4 * rb);
    const char * far = reinterpret_cast<const char *>(rows + 16 * rb);
    // The scales of the two blocks of the four rows, as 32-bit reads.
    const int32_t off = static_cast<int32_t>(rb);
    const __m256i at = _mm256_setr_epi32(0, off, 2 * off, 3 * off, 34, off + 34, 2 * off + 34, 3 * off + 34);
    __m128 acc = _mm_setzero_ps();
    int64_t b = 0;
    for (; b + 2 <= blocks; b += 2) {
        for (int l = 0; l < 8 * static_cast<int>(kBlockBytes); l += 64) {
            _mm_prefetch(near + b * 4 * kBlockBytes + l, _MM_HINT_T0);
            _mm_prefetch(far + b * 4 * kBlockBytes + l, _MM_HINT_T1);
        }
        const __m512i xs = _mm512_loadu_si512(q + b * kBlock);
        __m512i p[4];
        for (int r = 0; r < 4; ++r) {
            const uint8_t * blk = rows + r * rb + b * kBlockBytes;
            const __m512i wq = _mm512_inserti64x4(
                _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(blk + 2))),
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(blk + kBlockBytes + 2)), 1);
            const __m512i xw = _mm512_mask_sub_epi8(xs, _mm512_movepi8_mask(wq), _mm512_setzero_si512(), xs);
            p[r] = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_abs_epi8(wq), xw);
        }
        // Per 128-bit quarter the four rows' sums of that quarter; quarters 0
        // and 1 hold the first block, 2 and 3 the second.
        const __m512i p01 = _mm512_add_epi32(_mm512_unpacklo_epi32(p[0], p[1]), _mm512_unpackhi_epi32(p[0], p[1]));
        const __m512i p23 = _mm512_add_epi32(_mm512_unpacklo_epi32(p[2], p[3]), _mm512_unpackhi_epi32(p[2], p[3]));
        const __m512i quarters = _mm512_add_epi32(_mm512_unpacklo_epi64(p01, p23), _mm512_unpackhi_epi64(p01, p23));
        const __m256i lo = _mm512_castsi512_si256(quarters), hi = _mm512_extracti64x4_epi64(quarters, 1);
        const __m256i sums = _mm256_add_epi32(_mm256_permute2x128_si256(lo, hi, 0x20), _mm256_permute2x128_si256(lo, hi, 0x31));
        const __m256i raw = _mm256_i32gather_epi32(reinterpret_cast<const int *>(rows + b * kBlockBytes), at, 1);
        const __m256 dw = _mm256_cvtph_ps(_mm256_cvtepi32_epi16(raw));
        const __m256 dx = _mm256_insertf128_ps(_mm256_set1_ps(d[b]), _mm_set1_ps(d[b + 1]), 1);
        const __m256 f = _mm256_cvtepi32_ps(sums), scale = _mm256_mul_ps(dw, dx);
        acc = _mm_fmadd_ps(_mm256_castps256_ps128(f), _mm256_castps256_ps128(scale), acc);
        acc = _mm_fmadd_ps(_mm256_extractf128_ps(f, 1), _mm256_extractf128_ps(scale, 1), acc);
    }
    alignas(16) float out[4];
    _mm_store_ps(out, acc);
    for (; b < blocks; ++b) {
        const __m256i xs = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + b * kBlock));
        for (int r = 0; r < 4; ++r) {
            const uint8_t * blk = rows + r * rb + b * kBlockBytes;
            const __m256i wq = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(blk + 2));
            const __m256i pr = _mm256_dpbusd_epi32(_mm256_setzero_si256(), _mm256_abs_epi8(wq), _mm256_sign_epi8(xs, wq));
            out[r] = __builtin_fmaf(static_cast<float>(sum_epi32(pr)), half_f16c(blk) * d[b], out[r]);
        }
    }
    for (int r = 0; r < 4; ++r) y[j + r] = out[r];
}

OSSLER_VNNI void one_row_vnni(const Q8Rows & w, const int8_t * q, const float * d, int64_t j0, int64_t j1, float * y) {
    const int64_t blocks = w.k / kBlock;
    int64_t j = j0;
    for (; j + 4 <= j1; j += 4) four_rows_vnni(w, q, d, j, y);
    for (; j < j1; ++j) y[j] = row_vnni(w.data + static_cast<size_t>(j) * w.row_bytes(), q, d, blocks);
}

// Many activation rows: per group of 16 rows and per 4 columns one vector of
// 16 x 4 bytes (value + 128), against each weight row's 4 bytes broadcast;
// the 128 added is taken back per block through the weight block's sum.
template <int R>
OSSLER_VNNI void tile_vnni(const Q8Rows & w, const Q8Acts & x, int64_t j, float * y, int64_t ldy) {
    const int64_t blocks = w.k / kBlock, groups = (x.m + kGroup - 1) / kGroup;
    const size_t rb = w.row_bytes();
    const uint8_t * rows[R];
    for (int r = 0; r < R; ++r) rows[r] = w.data + static_cast<size_t>(j + r) * rb;
    // 128 times each weight block's sum, and its scale.
    thread_local std::vector<int32_t> corr;
    thread_local std::vector<float> dw;
    corr.resize(static_cast<size_t>(R * blocks));
    dw.resize(static_cast<size_t>(R * blocks));
    for (int r = 0; r < R; ++r) {
        for (int64_t b = 0; b < blocks; ++b) {
            const uint8_t * blk = rows[r] + b * kBlockBytes;
            const auto * wq = reinterpret_cast<const int8_t *>(blk + 2);
            int32_t s = 0;
            for (int64_t i = 0; i < kBlock; ++i) s += wq[i];
            corr[static_cast<size_t>(r * blocks + b)] = 128 * s;
            dw[static_cast<size_t>(r * blocks + b)] = half_f16c(blk);
        }
    }
    for (int64_t g = 0; g < groups; ++g) {
        const uint8_t * xg = x.tiled.data() + static_cast<size_t>(g * blocks) * kBlock * kGroup;
        const float * sg = x.tiled_scale.data() + static_cast<size_t>(g * blocks) * kGroup;
        __m512 acc[R];
        for (int r = 0; r < R; ++r) acc[r] = _mm512_setzero_ps();
        for (int64_t b = 0; b < blocks; ++b) {
            __m512i xv[8];
            for (int s = 0; s < 8; ++s)
                xv[s] = _mm512_loadu_si512(xg + (static_cast<size_t>(b) * 8 + s) * 64);
            const __m512 dx = _mm512_loadu_ps(sg + b * kGroup);
            for (int r = 0; r < R; ++r) {
                const auto * wq = reinterpret_cast<const int32_t *>(rows[r] + b * kBlockBytes + 2);
                __m512i p = _mm512_set1_epi32(-corr[static_cast<size_t>(r * blocks + b)]);
                for (int s = 0; s < 8; ++s) {
                    int32_t four;
                    std::memcpy(&four, wq + s, sizeof four);
                    p = _mm512_dpbusd_epi32(p, xv[s], _mm512_set1_epi32(four));
                }
                const __m512 scale = _mm512_mul_ps(dx, _mm512_set1_ps(dw[static_cast<size_t>(r * blocks + b)]));
                acc[r] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(p), scale, acc[r]);
            }
        }
        const int64_t rows_here = std::min<int64_t>(kGroup, x.m - g * kGroup);
        alignas(64) float lanes[kGroup];
        for (int r = 0; r < R; ++r) {
            _mm512_store_ps(lanes, acc[r]);
            for (int64_t a = 0; a < rows_here; ++a) y[(g * kGroup + a) * ldy + j + r] = lanes[a];
        }
    }
}

OSSLER_VNNI void many_rows_vnni(const Q8Rows & w, const Q8Acts & x, int64_t j0, int64_t j1, float * y, int64_t ldy) {
    int64_t j = j0;
    for (; j + 4 <= j1; j += 4) tile_vnni<4>(w, x, j, y, ldy);
    for (; j < j1; ++j) tile_vnni<1>(w, x, j, y, ldy);
}

#pragma GCC diagnostic pop

}  // namespace

void quantise_acts(const float * x, int64_t k, int64_t m, int64_t ldx, Q8Acts & out) {
    const int64_t blocks = k / kBlock;
    out.k = k;
    out.m = m;
    out.q.resize(static_cast<size_t>(k * m));
    out.scale.resize(static_cast<size_t>(blocks * m));
    // ggml's own quantisation of Q8_0 activations, so that the integers are
    // those its product would multiply.
    const auto * traits = ggml_get_type_traits_cpu(GGML_TYPE_Q8_0);
    thread_local std::vector<uint8_t> raw;
    raw.resize(static_cast<size_t>(blocks) * kBlockBytes);
    for (int64_t r = 0; r < m; ++r) {
        traits->from_float(x + r * ldx, raw.data(), k);
        for (int64_t b = 0; b < blocks; ++b) {
            const uint8_t * blk = raw.data() + b * kBlockBytes;
            out.scale[static_cast<size_t>(r * blocks + b)] = half_at(blk);
            std::memcpy(out.q.data() + r * k + b * kBlock, blk + 2, kBlock);
        }
    }
    if (m < 2) {
        out.tiled.clear();
        out.tiled_scale.clear();
        return;
    }
    const int64_t groups = (m + kGroup - 1) / kGroup;
    // Rows past m stay 128 (a zero value) with scale 0.
    out.tiled.assign(static_cast<size_t>(groups * blocks) * kBlock * kGroup, 128);
    out.tiled_scale.assign(static_cast<size_t>(groups * blocks * kGroup), 0.0f);
    for (int64_t r = 0; r < m; ++r) {
        const int64_t g = r / kGroup, a = r % kGroup;
        for (int64_t b = 0; b < blocks; ++b) {
            uint8_t * dst = out.tiled.data() + static_cast<size_t>(g * blocks + b) * kBlock * kGroup;
            const int8_t * src = out.q.data() + r * k + b * kBlock;
            for (int s = 0; s < 8; ++s)
                for (int t = 0; t < 4; ++t) dst[s * 64 + a * 4 + t] = static_cast<uint8_t>(src[s * 4 + t] + 128);
            out.tiled_scale[static_cast<size_t>((g * blocks + b) * kGroup + a)] =
                out.scale[static_cast<size_t>(r * blocks + b)];
        }
    }
}

Q8Kernels q8_kernels() {
    static const Q8Kernels widest = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
                       __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni") &&
                       __builtin_cpu_supports("fma")
                   ? Q8Kernels::vnni
                   : Q8Kernels::plain;
    }();
    return widest;
}

void q8_products_with(Q8Kernels kernels, const Q8Rows & w, const Q8Acts & x, int64_t j0, int64_t j1, float * y,
                      int64_t ldy) {
    if (j0 >= j1 || x.m < 1) return;
    if (kernels == Q8Kernels::plain) {
        products_plain(w, x, j0, j1, y, ldy);
    } else if (x.m == 1) {
        one_row_vnni(w, x.q.data(), x.scale.data(), j0, j1, y);
    } else {
        many_rows_vnni(w, x, j0, j1, y, ldy);
    }
}

void q8_products(const Q8Rows & w, const Q8Acts & x, int64_t j0, int64_t j1, float * y, int64_t ldy) {
    q8_products_with(q8_kernels(), w, x, j0, j1, y, ldy);
}

}  // namespace transcribe::products
