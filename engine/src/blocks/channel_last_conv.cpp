#include "blocks/channel_last_conv.h"

#include "blocks/channel_vectors.h"

#include <algorithm>
#include <vector>

namespace transcribe::conformer::channel_last {

namespace {

using namespace channel_vectors;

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

// Rows [r0, r1) of the output, rows counted over (height, batch).
struct RowRange {
    int64_t r0, r1;
};

RowRange share(int64_t rows, int ith, int nth) {
    const int64_t per = (rows + nth - 1) / nth;
    const int64_t r0 = std::min(rows, per * ith);
    return {r0, std::min(rows, r0 + per)};
}

struct FirstJob {
    const ggml_tensor * in;
    const float * kern;
    Extras ex;
    Settings s;
    int64_t C, OW, OH, KW, KH;
    float * patch;  // KH rows of the input's width
    float * out;
};

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void first_conv_row(
    const FirstJob & j, int64_t b, int64_t oh) {
    const ggml_tensor * in = j.in;
    const int64_t W = in->ne[1], H = in->ne[0], C = j.C;
    float * row_out = j.out + (b * j.OH + oh) * j.OW * C;
    if (oh >= j.s.keep_h) {
        std::fill(row_out, row_out + j.OW * C, 0.0f);
        return;
    }
    bool valid[16];
    for (int64_t kh = 0; kh < j.KH; ++kh) {
        const int64_t h = oh * j.s.stride - j.s.pad + kh;
        valid[kh] = h >= 0 && h < H;
        if (!valid[kh]) continue;
        const char * base = static_cast<const char *>(in->data) + h * in->nb[0] + b * in->nb[3];
        for (int64_t w = 0; w < W; ++w) j.patch[kh * W + w] = *reinterpret_cast<const float *>(base + w * in->nb[1]);
    }
    const float m = mask_at(j.ex.mask, oh, b);
    for (int64_t ow = 0; ow < j.OW; ++ow) {
        float * o = row_out + ow * C;
        if (ow >= j.s.keep_w) {
            std::fill(o, o + C, 0.0f);
            continue;
        }
        start_pixel(o, j.ex.bias, C);
        for (int64_t kh = 0; kh < j.KH; ++kh) {
            if (!valid[kh]) continue;
            for (int64_t kw = 0; kw < j.KW; ++kw) {
                const int64_t w = ow * j.s.stride - j.s.pad + kw;
                if (w < 0 || w >= W) continue;
                add_scaled(o, j.kern + (kh * j.KW + kw) * C, j.patch[kh * W + w], C);
            }
        }
        end_pixel(o, C, j.s.relu, m);
    }
}

void first_conv_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const Settings s = unpack(user);
    thread_local std::vector<float> kern, patch;
    load_tap_major(dst->src[1], kern);
    const ggml_tensor * in = dst->src[0];
    FirstJob j{in, kern.data(), extras(dst, s, 2), s, dst->ne[0], dst->ne[1], dst->ne[2], dst->src[1]->ne[0],
               dst->src[1]->ne[1], nullptr, static_cast<float *>(dst->data)};
    patch.resize(static_cast<size_t>(j.KH * in->ne[1]));
    j.patch = patch.data();
    const RowRange r = share(j.OH * dst->ne[3], ith, nth);
    for (int64_t i = r.r0; i < r.r1; ++i) first_conv_row(j, i / j.OH, i % j.OH);
}

struct DepthJob {
    const float * x;
    const float * kern;
    Extras ex;
    Settings s;
    int64_t C, W, H, OW, OH, KW, KH;
    float * out;
};

__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void depthwise_row(
    const DepthJob & j, int64_t b, int64_t oh) {
    const int64_t C = j.C;
    float * row_out = j.out + (b * j.OH + oh) * j.OW * C;
    if (oh >= j.s.keep_h) {
        std::fill(row_out, row_out + j.OW * C, 0.0f);
        return;
    }
    const float m = mask_at(j.ex.mask, oh, b);
    for (int64_t ow = 0; ow < j.OW; ++ow) {
        float * o = row_out + ow * C;
        if (ow >= j.s.keep_w) {
            std::fill(o, o + C, 0.0f);
            continue;
        }
        start_pixel(o, j.ex.bias, C);
        for (int64_t kh = 0; kh < j.KH; ++kh) {
            const int64_t h = oh * j.s.stride - j.s.pad + kh;
            if (h < 0 || h >= j.H) continue;
            const float * xrow = j.x + (b * j.H + h) * j.W * C;
            for (int64_t kw = 0; kw < j.KW; ++kw) {
                const int64_t w = ow * j.s.stride - j.s.pad + kw;
                if (w < 0 || w >= j.W) continue;
                add_product(o, j.kern + (kh * j.KW + kw) * C, xrow + w * C, C);
            }
        }
        end_pixel(o, C, j.s.relu, m);
    }
}

void depthwise_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const Settings s = unpack(user);
    thread_local std::vector<float> kern;
    load_tap_major(dst->src[1], kern);
    const ggml_tensor * x = dst->src[0];
    const DepthJob j{static_cast<const float *>(x->data), kern.data(), extras(dst, s, 2), s, x->ne[0], x->ne[1],
                     x->ne[2], dst->ne[1], dst->ne[2], dst->src[1]->ne[0], dst->src[1]->ne[1],
                     static_cast<float *>(dst->data)};
    const RowRange r = share(j.OH * dst->ne[3], ith, nth);
    for (int64_t i = r.r0; i < r.r1; ++i) depthwise_row(j, i / j.OH, i % j.OH);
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
    const RowRange r = share(H * dst->ne[3], ith, nth);
    for (int64_t i = r.r0; i < r.r1; ++i) finish_row(data + i * W * C, ex, s, C, W, i % H, i / H);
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

}  // namespace

ggml_tensor * first_conv(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * mel, int stride, int pad,
                         const Tail & tail) {
    GGML_ASSERT(kernel->ne[2] == 1 && kernel->ne[1] <= 16 && mel->ne[2] == 1);
    if (mel->type != GGML_TYPE_F32) mel = ggml_cast(ctx, mel, GGML_TYPE_F32);
    const int64_t C = kernel->ne[3], B = mel->ne[3];
    const int64_t OW = out_size(mel->ne[1], kernel->ne[0], stride, pad);
    const int64_t OH = out_size(mel->ne[0], kernel->ne[1], stride, pad);
    Settings s;
    s.stride = stride;
    s.pad = pad;
    ggml_tensor * args[4] = {mel, f32_kernel(ctx, kernel)};
    const int n = add_tail(ctx, tail, C, OW, OH, B, s, args, 2);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, C, OW, OH, B, args, n, first_conv_op, GGML_N_TASKS_MAX, pack(s));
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

}  // namespace transcribe::conformer::channel_last
