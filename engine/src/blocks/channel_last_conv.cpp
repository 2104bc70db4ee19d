#include "blocks/channel_last_conv.h"

#include "products/channel_vectors.h"
#include "products/node_share.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace transcribe::conformer::channel_last {

namespace {

using namespace channel_vectors;

std::atomic<int> g_wide{-1};  // -1: not yet read from the processor

// The small settings of one node travel in its user-data word: stride and
// padding (4 bits each), ReLU, whether a bias and a mask follow the inputs,
// and the kept width (24 bits) and height (28 bits).
struct Settings {
    int stride = 1, pad = 0;
    bool relu = false, bias = false, mask = false;
    int64_t keep_w = 0, keep_h = 0;
};

constexpr int64_t kMaxKeepW = (int64_t{1} << 24) - 1, kMaxKeepH = (int64_t{1} << 28) - 1;

void * pack(const Settings & s) {
    GGML_ASSERT(s.stride >= 1 && s.stride < 16 && s.pad >= 0 && s.pad < 16);
    GGML_ASSERT(s.keep_w >= 0 && s.keep_w <= kMaxKeepW && s.keep_h >= 0 && s.keep_h <= kMaxKeepH);
    const uint64_t v = static_cast<uint64_t>(s.stride) | static_cast<uint64_t>(s.pad) << 4 |
                       static_cast<uint64_t>(s.relu) << 8 | static_cast<uint64_t>(s.bias) << 9 |
                       static_cast<uint64_t>(s.mask) << 10 | static_cast<uint64_t>(s.keep_w) << 11 |
                       static_cast<uint64_t>(s.keep_h) << 35;
    return reinterpret_cast<void *>(static_cast<uintptr_t>(v));
}

Settings unpack(const void * p) {
    const uint64_t v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    Settings s;
    s.stride = static_cast<int>(v & 15);
    s.pad = static_cast<int>((v >> 4) & 15);
    s.relu = (v >> 8) & 1;
    s.bias = (v >> 9) & 1;
    s.mask = (v >> 10) & 1;
    s.keep_w = static_cast<int64_t>((v >> 11) & static_cast<uint64_t>(kMaxKeepW));
    s.keep_h = static_cast<int64_t>((v >> 35) & static_cast<uint64_t>(kMaxKeepH));
    return s;
}

// The first stage and the depthwise stage after it share their stride and
// padding; the depthwise stage is never cut, and the first stage's kept
// width has 12 bits, its kept height 28.
struct PairSettings {
    Settings first, second;
};

constexpr int64_t kMaxPairKeepW = (int64_t{1} << 12) - 1;

void * pack_pair(const PairSettings & p) {
    const Settings & a = p.first, & d = p.second;
    GGML_ASSERT(a.stride >= 1 && a.stride < 16 && a.pad >= 0 && a.pad < 16);
    GGML_ASSERT(a.keep_w >= 0 && a.keep_w <= kMaxPairKeepW && a.keep_h >= 0 && a.keep_h <= kMaxKeepH);
    const uint64_t v = static_cast<uint64_t>(a.stride) | static_cast<uint64_t>(a.pad) << 4 |
                       static_cast<uint64_t>(a.relu) << 8 | static_cast<uint64_t>(a.bias) << 9 |
                       static_cast<uint64_t>(a.mask) << 10 | static_cast<uint64_t>(d.relu) << 11 |
                       static_cast<uint64_t>(d.bias) << 12 | static_cast<uint64_t>(d.mask) << 13 |
                       static_cast<uint64_t>(a.keep_w) << 14 | static_cast<uint64_t>(a.keep_h) << 26;
    return reinterpret_cast<void *>(static_cast<uintptr_t>(v));
}

PairSettings unpack_pair(const void * p) {
    const uint64_t v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    PairSettings s;
    s.first.stride = s.second.stride = static_cast<int>(v & 15);
    s.first.pad = s.second.pad = static_cast<int>((v >> 4) & 15);
    s.first.relu = (v >> 8) & 1;
    s.first.bias = (v >> 9) & 1;
    s.first.mask = (v >> 10) & 1;
    s.second.relu = (v >> 11) & 1;
    s.second.bias = (v >> 12) & 1;
    s.second.mask = (v >> 13) & 1;
    s.first.keep_w = static_cast<int64_t>((v >> 14) & static_cast<uint64_t>(kMaxPairKeepW));
    s.first.keep_h = static_cast<int64_t>((v >> 26) & static_cast<uint64_t>(kMaxKeepH));
    return s;
}

// The inputs of a node after its first `fixed` sources.
struct Extras {
    const float * bias = nullptr;
    const ggml_tensor * mask = nullptr;
};

Extras extras(const ggml_tensor * dst, const Settings & s, int fixed) {
    Extras e;
    int i = fixed;
    if (s.bias) e.bias = static_cast<const float *>(dst->src[i++]->data);
    if (s.mask) e.mask = dst->src[i];
    return e;
}

float mask_at(const ggml_tensor * mask, int64_t row, int64_t batch) {
    if (!mask) return 1.0f;
    return *reinterpret_cast<const float *>(static_cast<const char *>(mask->data) + row * mask->nb[1] +
                                            batch * mask->nb[3]);
}

// f(i) for the rows i of [0, rows) in the chunks this thread claims (the
// threads claim them as they go, runtime/node_share.h); each row comes out
// the same whichever thread takes it.
template <class F>
void each_row(ggml_tensor * dst, int ith, int nth, int64_t rows, F && f) {
    const int64_t per = node_share::chunk_units(rows, nth, 4, 1);
    node_share::for_each_chunk(dst, ith, nth, (rows + per - 1) / per, [&](int64_t c) {
        for (int64_t i = c * per, end = std::min(rows, i + per); i < end; ++i) f(i);
    });
}

// The convolution of one output row, pixel by pixel. Each tap of a pixel
// reads one input value per channel: a single value for all channels in the
// first stage (one input channel), a vector of channels in the depthwise
// stages. The sums of a block of up to 4 pixels by NB vectors of channels
// stay in registers over all taps; bias, ReLU and the row's mask are applied
// before the one store. With 16-float vectors a block holds 4 x 4 of them
// (20 of the 32 registers of a processor with 512-bit vectors); elsewhere
// 4 x 2 vectors of 8 floats (10 of 16 registers: wider blocks would spill).
#define CL_INLINE inline __attribute__((always_inline))

typedef float Vec8 __attribute__((vector_size(32), aligned(4)));

// Unaligned loads and stores (a vector type loses its typedef's alignment
// of 4 as a template argument, so no pointer casts here). Vectors pass by
// reference only: the "default" clone has no calling convention for them.
template <class V>
CL_INLINE void vload(V & v, const float * p) {
    std::memcpy(&v, p, sizeof v);
}
template <class V>
CL_INLINE void vstore(float * p, const V & v) {
    std::memcpy(p, &v, sizeof v);
}

struct Epilogue {
    const float * bias;
    bool relu;
    float m;
};

// Input of the first stage: vals[pixel * taps + tap], one value per tap.
struct ScalarTaps {
    const float * vals;
    CL_INLINE ScalarTaps at(int64_t i) const { return {vals + i}; }
    // acc += k * the input of tap i (one value, broadcast by the product).
    template <class V>
    CL_INLINE void add_to(V & acc, const V & k, int64_t i, int64_t) const {
        acc += k * vals[i];
    }
    CL_INLINE float one(int64_t i, int64_t) const { return vals[i]; }
};

// Input of a depthwise stage: ptrs[pixel * taps + tap] points at the input
// pixel's channels (a row of zeros in the padding).
struct PixelTaps {
    const float * const * ptrs;
    CL_INLINE PixelTaps at(int64_t i) const { return {ptrs + i}; }
    // acc += k * channels [c, c + lanes) of tap i.
    template <class V>
    CL_INLINE void add_to(V & acc, const V & k, int64_t i, int64_t c) const {
        V x;
        vload(x, ptrs[i] + c);
        acc += k * x;
    }
    CL_INLINE float one(int64_t i, int64_t c) const { return ptrs[i][c]; }
};

template <class V, int NP, int NV, class Src>
CL_INLINE void conv_block(const Src & src, const float * kern, int64_t taps, int64_t C, int64_t c, const Epilogue & e,
                          float * out) {
    constexpr int64_t L = sizeof(V) / sizeof(float);
    V acc[NP][NV];
#pragma GCC unroll 4
    for (int v = 0; v < NV; ++v) {
        V b = {};
        if (e.bias) vload(b, e.bias + c + v * L);
#pragma GCC unroll 4
        for (int p = 0; p < NP; ++p) acc[p][v] = b;
    }
    for (int64_t t = 0; t < taps; ++t) {
        V k[NV];
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) vload(k[v], kern + t * C + c + v * L);
#pragma GCC unroll 4
        for (int p = 0; p < NP; ++p)
#pragma GCC unroll 4
            for (int v = 0; v < NV; ++v) src.add_to(acc[p][v], k[v], p * taps + t, c + v * L);
    }
    const V zero = {};
#pragma GCC unroll 4
    for (int p = 0; p < NP; ++p)
#pragma GCC unroll 4
        for (int v = 0; v < NV; ++v) {
            V a = acc[p][v];
            if (e.relu) a = a > zero ? a : zero;
            vstore<V>(out + p * C + c + v * L, a * e.m);
        }
}

template <class V, int NB, int NP, class Src>
CL_INLINE void conv_channels(const Src & src, const float * kern, int64_t taps, int64_t C, const Epilogue & e,
                             float * out) {
    constexpr int64_t L = sizeof(V) / sizeof(float);
    int64_t c = 0;
    for (; c + NB * L <= C; c += NB * L) conv_block<V, NP, NB>(src, kern, taps, C, c, e, out);
    for (; c + L <= C; c += L) conv_block<V, NP, 1>(src, kern, taps, C, c, e, out);
    for (; c < C; ++c)
        for (int p = 0; p < NP; ++p) {
            float a = e.bias ? e.bias[c] : 0.0f;
            for (int64_t t = 0; t < taps; ++t) a += kern[t * C + c] * src.one(p * taps + t, c);
            out[p * C + c] = (e.relu ? std::max(a, 0.0f) : a) * e.m;
        }
}

// Pixels [0, n) of a row; src holds `taps` inputs per pixel.
template <class V, int NB, class Src>
CL_INLINE void conv_pixels_as(const Src & src, const float * kern, int64_t taps, int64_t C, int64_t n,
                              const Epilogue & e, float * out) {
    int64_t p = 0;
    for (; p + 4 <= n; p += 4) conv_channels<V, NB, 4>(src.at(p * taps), kern, taps, C, e, out + p * C);
    for (; p < n; ++p) conv_channels<V, NB, 1>(src.at(p * taps), kern, taps, C, e, out + p * C);
}

template <class Src>
CL_INLINE void conv_pixels(bool wide, const Src & src, const float * kern, int64_t taps, int64_t C, int64_t n,
                           const Epilogue & e, float * out) {
    if (wide) conv_pixels_as<Vec16, 4>(src, kern, taps, C, n, e, out);
    else conv_pixels_as<Vec8, 2>(src, kern, taps, C, n, e, out);
}

#undef CL_INLINE

struct FirstJob {
    const ggml_tensor * in;
    const float * kern;
    Extras ex;
    Settings s;
    int64_t C, OW, OH, KW, KH;
    float * vals;  // KW * KH input values per output pixel
    float * out;
    bool wide;     // 16-float vectors
};

// Output row oh of batch b into row_out [OW, C].
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void first_conv_row(
    const FirstJob & j, int64_t b, int64_t oh, float * row_out) {
    const ggml_tensor * in = j.in;
    const int64_t W = in->ne[1], H = in->ne[0], C = j.C, taps = j.KH * j.KW;
    if (oh >= j.s.keep_h) {
        std::fill(row_out, row_out + j.OW * C, 0.0f);
        return;
    }
    const int64_t keep = std::min(j.s.keep_w, j.OW);
    const char * base = static_cast<const char *>(in->data) + b * in->nb[3];
    for (int64_t kh = 0; kh < j.KH; ++kh) {
        const int64_t h = oh * j.s.stride - j.s.pad + kh;
        for (int64_t kw = 0; kw < j.KW; ++kw) {
            float * v = j.vals + kh * j.KW + kw;
            for (int64_t ow = 0; ow < keep; ++ow) {
                const int64_t w = ow * j.s.stride - j.s.pad + kw;
                v[ow * taps] = h >= 0 && h < H && w >= 0 && w < W
                                   ? *reinterpret_cast<const float *>(base + h * in->nb[0] + w * in->nb[1])
                                   : 0.0f;
            }
        }
    }
    const Epilogue e{j.ex.bias, j.s.relu, mask_at(j.ex.mask, oh, b)};
    conv_pixels(j.wide, ScalarTaps{j.vals}, j.kern, taps, C, keep, e, row_out);
    std::fill(row_out + keep * C, row_out + j.OW * C, 0.0f);
}

struct DepthJob {
    const float * x;  // [C, W, H, B], or null when the caller hands over the input rows
    const float * kern;
    Extras ex;
    Settings s;
    int64_t C, W, H, OW, OH, KW, KH;
    const float * zeros;   // C zeros: the padding
    const float ** ptrs;   // KW * KH input pixels per output pixel
    float * out;
    bool wide;             // 16-float vectors
};

// Output row oh of batch b; rows[kh] is the input row [W, C] its kernel
// row kh reads (null in the padding).
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void depthwise_row(
    const DepthJob & j, int64_t b, int64_t oh, const float * const * rows) {
    const int64_t C = j.C, taps = j.KH * j.KW;
    float * row_out = j.out + (b * j.OH + oh) * j.OW * C;
    if (oh >= j.s.keep_h) {
        std::fill(row_out, row_out + j.OW * C, 0.0f);
        return;
    }
    const int64_t keep = std::min(j.s.keep_w, j.OW);
    for (int64_t kh = 0; kh < j.KH; ++kh) {
        const bool row_in = rows[kh] != nullptr;
        const float * xrow = row_in ? rows[kh] : j.zeros;
        for (int64_t kw = 0; kw < j.KW; ++kw) {
            const float ** p = j.ptrs + kh * j.KW + kw;
            for (int64_t ow = 0; ow < keep; ++ow) {
                const int64_t w = ow * j.s.stride - j.s.pad + kw;
                p[ow * taps] = row_in && w >= 0 && w < j.W ? xrow + w * C : j.zeros;
            }
        }
    }
    const Epilogue e{j.ex.bias, j.s.relu, mask_at(j.ex.mask, oh, b)};
    conv_pixels(j.wide, PixelTaps{j.ptrs}, j.kern, taps, C, keep, e, row_out);
    std::fill(row_out + keep * C, row_out + j.OW * C, 0.0f);
}

void depthwise_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const Settings s = unpack(user);
    thread_local std::vector<float> kern, zeros;
    thread_local std::vector<const float *> ptrs;
    load_tap_major(dst->src[1], kern);
    const ggml_tensor * x = dst->src[0];
    DepthJob j{static_cast<const float *>(x->data), kern.data(), extras(dst, s, 2), s, x->ne[0], x->ne[1], x->ne[2],
               dst->ne[1], dst->ne[2], dst->src[1]->ne[0], dst->src[1]->ne[1], nullptr, nullptr,
               static_cast<float *>(dst->data), wide_vectors()};
    zeros.assign(static_cast<size_t>(j.C), 0.0f);
    ptrs.resize(static_cast<size_t>(j.KH * j.KW * j.OW));
    j.zeros = zeros.data();
    j.ptrs = ptrs.data();
    std::vector<const float *> rows(static_cast<size_t>(j.KH));
    each_row(dst, ith, nth, j.OH * dst->ne[3], [&](int64_t i) {
        const int64_t b = i / j.OH, oh = i % j.OH;
        for (int64_t kh = 0; kh < j.KH; ++kh) {
            const int64_t h = oh * s.stride - s.pad + kh;
            rows[static_cast<size_t>(kh)] = h >= 0 && h < j.H ? j.x + (b * j.H + h) * j.W * j.C : nullptr;
        }
        depthwise_row(j, b, oh, rows.data());
    });
}

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void finish_row(
    float * row, const Extras & ex, const Settings & s, int64_t C, int64_t W, int64_t h, int64_t b) {
    if (h >= s.keep_h) {
        std::fill(row, row + W * C, 0.0f);
        return;
    }
    const float m = mask_at(ex.mask, h, b);
    for (int64_t w = 0; w < W; ++w) {
        float * o = row + w * C;
        if (w >= s.keep_w) {
            std::fill(o, o + C, 0.0f);
            continue;
        }
        if (ex.bias) add_scaled(o, ex.bias, 1.0f, C);
        end_pixel(o, C, s.relu, m);
    }
}

void finish_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const Settings s = unpack(user);
    const Extras ex = extras(dst, s, 1);
    const int64_t C = dst->ne[0], W = dst->ne[1], H = dst->ne[2];
    auto * data = static_cast<float *>(dst->data);
    each_row(dst, ith, nth, H * dst->ne[3], [&](int64_t i) { finish_row(data + i * W * C, ex, s, C, W, i % H, i / H); });
}

// Rows of x [C, W0, H0, B] -> [W * C, H, B]: the first W pixels of a row
// through the tail, then their channels one after another.
void features_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const Settings s = unpack(user);
    const Extras ex = extras(dst, s, 1);
    const ggml_tensor * x = dst->src[0];
    const int64_t C = x->ne[0], W = dst->ne[0] / C, H = dst->ne[1];
    thread_local std::vector<float> row;
    row.resize(static_cast<size_t>(W * C));
    each_row(dst, ith, nth, H * dst->ne[2], [&](int64_t i) {
        const int64_t h = i % H, b = i / H;
        const float * in = static_cast<const float *>(x->data) + (b * x->ne[2] + h) * x->ne[1] * C;
        std::copy(in, in + W * C, row.begin());
        finish_row(row.data(), ex, s, C, W, h, b);
        float * out = static_cast<float *>(dst->data) + i * W * C;
        for (int64_t c = 0; c < C; ++c)
            for (int64_t w = 0; w < W; ++w) out[c * W + w] = row[static_cast<size_t>(w * C + c)];
    });
}

ggml_tensor * f32_kernel(ggml_context * ctx, ggml_tensor * k) {
    return k->type == GGML_TYPE_F32 || k->type == GGML_TYPE_F16 ? k : ggml_cast(ctx, k, GGML_TYPE_F32);
}

// Fills the settings and the optional inputs of a tail for an output [C, OW, OH, B].
int add_tail(ggml_context * ctx, const Tail & t, int64_t C, int64_t OW, int64_t OH, int64_t B, Settings & s,
             ggml_tensor ** args, int n) {
    s.relu = t.relu;
    s.keep_w = t.keep_w < 0 ? OW : std::min(t.keep_w, OW);
    s.keep_h = t.keep_h < 0 ? OH : std::min(t.keep_h, OH);
    if (t.bias) {
        GGML_ASSERT(ggml_nelements(t.bias) == C);
        ggml_tensor * b = t.bias->type == GGML_TYPE_F32 ? t.bias : ggml_cast(ctx, t.bias, GGML_TYPE_F32);
        if (!ggml_is_contiguous(b)) b = ggml_cont(ctx, b);
        s.bias = true;
        args[n++] = b;
    }
    if (t.mask) {
        GGML_ASSERT(t.mask->type == GGML_TYPE_F32 && t.mask->ne[0] == 1 && t.mask->ne[1] == OH && t.mask->ne[2] == 1 &&
                    t.mask->ne[3] == B);
        s.mask = true;
        args[n++] = t.mask;
    }
    return n;
}

int64_t out_size(int64_t in, int64_t k, int stride, int pad) { return (in + 2 * pad - k) / stride + 1; }

// The first stage's rows are made as the depthwise stage reaches them, into
// one row per kernel row of scratch per thread (row h in slot h mod KH, so
// the KH consecutive rows one output row reads never share a slot), and
// each is made once per thread: the first stage's image never exists whole.
void first_depthwise_op(ggml_tensor * dst, int ith, int nth, void * user) {
    PairSettings ps = unpack_pair(user);
    thread_local std::vector<float> kern0, kern2, vals, zeros, scratch;
    thread_local std::vector<const float *> ptrs;
    load_tap_major(dst->src[1], kern0);
    load_tap_major(dst->src[2], kern2);
    const ggml_tensor * mel = dst->src[0];
    const int64_t C = dst->ne[0], OW = dst->ne[1], OH = dst->ne[2];
    const int64_t KW0 = dst->src[1]->ne[0], KH0 = dst->src[1]->ne[1];
    const int64_t KW2 = dst->src[2]->ne[0], KH2 = dst->src[2]->ne[1];
    const int stride = ps.first.stride, pad = ps.first.pad;
    const int64_t W1 = out_size(mel->ne[1], KW0, stride, pad), H1 = out_size(mel->ne[0], KH0, stride, pad);
    ps.second.keep_w = OW;
    ps.second.keep_h = OH;
    vals.resize(static_cast<size_t>(KH0 * KW0 * W1));
    zeros.assign(static_cast<size_t>(C), 0.0f);
    ptrs.resize(static_cast<size_t>(KH2 * KW2 * OW));
    scratch.resize(static_cast<size_t>(KH2 * W1 * C));
    const bool wide = wide_vectors();
    const FirstJob first{mel, kern0.data(), extras(dst, ps.first, 3), ps.first, C, W1, H1, KW0, KH0, vals.data(),
                         nullptr, wide};
    const int second_inputs = 3 + ps.first.bias + ps.first.mask;
    const DepthJob second{nullptr, kern2.data(), extras(dst, ps.second, second_inputs), ps.second, C, W1, H1, OW, OH,
                          KW2, KH2, zeros.data(), ptrs.data(), static_cast<float *>(dst->data), wide};
    std::vector<int64_t> held(static_cast<size_t>(KH2), -1);  // which row (batch * H1 + h) each slot holds
    std::vector<const float *> rows(static_cast<size_t>(KH2));
    each_row(dst, ith, nth, OH * dst->ne[3], [&](int64_t i) {
        const int64_t b = i / OH, oh = i % OH;
        for (int64_t kh = 0; kh < KH2; ++kh) {
            const int64_t h = oh * stride - pad + kh;
            if (h < 0 || h >= H1) {
                rows[static_cast<size_t>(kh)] = nullptr;
                continue;
            }
            const size_t slot = static_cast<size_t>(h % KH2);
            float * row = scratch.data() + static_cast<int64_t>(slot) * W1 * C;
            if (held[slot] != b * H1 + h) {
                first_conv_row(first, b, h, row);
                held[slot] = b * H1 + h;
            }
            rows[static_cast<size_t>(kh)] = row;
        }
        depthwise_row(second, b, oh, rows.data());
    });
}

}  // namespace

ggml_tensor * first_then_depthwise(ggml_context * ctx, ggml_tensor * mel, ggml_tensor * first_kernel,
                                   const Tail & first_tail, ggml_tensor * dw_kernel, const Tail & dw_tail, int stride,
                                   int pad) {
    GGML_ASSERT(first_kernel->ne[2] == 1 && dw_kernel->ne[2] == 1 && mel->ne[2] == 1);
    GGML_ASSERT(first_kernel->ne[3] == dw_kernel->ne[3] && dw_tail.keep_w < 0 && dw_tail.keep_h < 0);
    if (mel->type != GGML_TYPE_F32) mel = ggml_cast(ctx, mel, GGML_TYPE_F32);
    const int64_t C = first_kernel->ne[3], B = mel->ne[3];
    const int64_t W1 = out_size(mel->ne[1], first_kernel->ne[0], stride, pad);
    const int64_t H1 = out_size(mel->ne[0], first_kernel->ne[1], stride, pad);
    const int64_t OW = out_size(W1, dw_kernel->ne[0], stride, pad), OH = out_size(H1, dw_kernel->ne[1], stride, pad);
    PairSettings ps;
    ps.first.stride = ps.second.stride = stride;
    ps.first.pad = ps.second.pad = pad;
    ggml_tensor * args[7] = {mel, f32_kernel(ctx, first_kernel), f32_kernel(ctx, dw_kernel)};
    int n = add_tail(ctx, first_tail, C, W1, H1, B, ps.first, args, 3);
    n = add_tail(ctx, dw_tail, C, OW, OH, B, ps.second, args, n);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, C, OW, OH, B, args, n, first_depthwise_op, GGML_N_TASKS_MAX,
                          pack_pair(ps));
}

ggml_tensor * depthwise(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * x, int stride, int pad,
                        const Tail & tail) {
    GGML_ASSERT(kernel->ne[2] == 1 && kernel->ne[3] == x->ne[0]);
    if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    const int64_t C = x->ne[0], B = x->ne[3];
    const int64_t OW = out_size(x->ne[1], kernel->ne[0], stride, pad);
    const int64_t OH = out_size(x->ne[2], kernel->ne[1], stride, pad);
    Settings s;
    s.stride = stride;
    s.pad = pad;
    ggml_tensor * args[4] = {x, f32_kernel(ctx, kernel)};
    const int n = add_tail(ctx, tail, C, OW, OH, B, s, args, 2);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, C, OW, OH, B, args, n, depthwise_op, GGML_N_TASKS_MAX, pack(s));
}

ggml_tensor * finish(ggml_context * ctx, ggml_tensor * x, const Tail & tail) {
    if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    Settings s;
    ggml_tensor * args[2] = {};
    const int n = add_tail(ctx, tail, x->ne[0], x->ne[1], x->ne[2], x->ne[3], s, args, 0);
    return ggml_custom_inplace(ctx, x, args, n, finish_op, GGML_N_TASKS_MAX, pack(s));
}

ggml_tensor * features(ggml_context * ctx, ggml_tensor * x, const Tail & tail, int64_t W, int64_t H) {
    if (x->type != GGML_TYPE_F32) x = ggml_cast(ctx, x, GGML_TYPE_F32);
    if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
    GGML_ASSERT(W >= 1 && W <= x->ne[1] && H >= 1 && H <= x->ne[2]);
    Settings s;
    ggml_tensor * args[3] = {x};
    const int n = add_tail(ctx, tail, x->ne[0], x->ne[1], x->ne[2], x->ne[3], s, args, 1);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, W * x->ne[0], H, x->ne[3], 1, args, n, features_op, GGML_N_TASKS_MAX,
                          pack(s));
}

bool wide_vectors() {
    int v = g_wide.load(std::memory_order_relaxed);
    if (v < 0) {
        // The features of the x86-64-v4 level, asked one by one (the level's
        // name is not understood by every compiler).
        __builtin_cpu_init();
        v = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("avx512f") &&
                    __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512cd") &&
                    __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")
                ? 1
                : 0;
        g_wide.store(v, std::memory_order_relaxed);
    }
    return v != 0;
}

void set_wide_vectors(bool wide) { g_wide.store(wide ? 1 : 0, std::memory_order_relaxed); }

}  // namespace transcribe::conformer::channel_last
