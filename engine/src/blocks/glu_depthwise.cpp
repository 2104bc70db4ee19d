/*
 * Computes a gated linear unit, an optional mask, a depthwise convolution and an optional norm
 * with SiLU inside one ggml custom node. `glu_depthwise` checks the shapes while the graph is
 * built, packs the settings into the node's user-data word and appends the optional tensors to its
 * sources. When the graph runs, `glu_depthwise_op` unpacks the word, reads the sources back in the
 * same order and lets the threads claim chunks of output frames. `run_frames` first gates the
 * input frames a chunk needs into the thread's own scratch, then convolves from there, so threads
 * share only read-only inputs and write separate output frames.
 */
#include "blocks/glu_depthwise.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "products/channel_vectors.h"
#include "products/node_share.h"

namespace transcribe::conformer::channel_last {

namespace {

using namespace channel_vectors;

// Settings in the node's user-data word: padding left and right (12 bits
// each) and which optional inputs follow the kernel.
struct Settings {
    int pad_left = 0, pad_right = 0;
    bool mask = false, bias = false, norm = false;
};

// The settings travel as the pointer's value, so there is no object to keep alive until the graph
// runs. The 27 bits used fit a 32-bit pointer too. Paddings of 15 and 15 with only a mask give 15
// + 15 * 4096 + 2^24 = 16838671.
void * pack(const Settings & s) {
    // A padding of 4096 or more would spill into the next field.
    GGML_ASSERT(s.pad_left >= 0 && s.pad_left < 4096 && s.pad_right >= 0 && s.pad_right < 4096);
    const uint64_t v = static_cast<uint64_t>(s.pad_left) | static_cast<uint64_t>(s.pad_right) << 12 |
                       static_cast<uint64_t>(s.mask) << 24 | static_cast<uint64_t>(s.bias) << 25 |
                       static_cast<uint64_t>(s.norm) << 26;
    return reinterpret_cast<void *>(static_cast<uintptr_t>(v));
}

Settings unpack(const void * p) {
    const uint64_t v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
    Settings s;
    s.pad_left = static_cast<int>(v & 4095);
    s.pad_right = static_cast<int>((v >> 12) & 4095);
    s.mask = (v >> 24) & 1;
    s.bias = (v >> 25) & 1;
    s.norm = (v >> 26) & 1;
    return s;
}

struct Job {
    const float * h;        // [2d, T, B]
    const float * kern;     // [k][d]
    const ggml_tensor * mask;
    const float * bias;
    // `scale` and `shift` are set together or both null; `run_frames` tests only `scale`.
    const float * scale;
    const float * shift;
    int64_t d, T, To, k, pad_left;
    float * out;            // [d, To, B]
};

// The modulo lets one mask serve several batches: with `ne[2]` = 1, batch 3 reads slab 0.
float mask_at(const ggml_tensor * m, int64_t t, int64_t b) {
    if (!m) return 1.0f;
    return *reinterpret_cast<const float *>(static_cast<const char *>(m->data) + t * m->nb[0] +
                                            (b % m->ne[2]) * m->nb[2]);
}

// Output frames [t0, t1) of batch b; g holds the GLU of the input frames
// they read.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void run_frames(
    const Job & j, int64_t b, int64_t t0, int64_t t1, float * g) {
    const int64_t d = j.d;
    // The input frames this range reads, clamped to the real ones. With T = 100, k = 5 and
    // pad_left = 2, outputs [0, 10) read inputs [0, 12), because output 9 covers inputs 7 to 11.
    const int64_t in0 = std::max<int64_t>(0, t0 - j.pad_left);
    const int64_t in1 = std::min<int64_t>(j.T, t1 - j.pad_left + j.k - 1);
    for (int64_t t = in0; t < in1; ++t) {
        const float * a = j.h + (b * j.T + t) * 2 * d;
        const float * gate = a + d;
        float * o = g + (t - in0) * d;
        const float m = mask_at(j.mask, t, b);
        int64_t c = 0;
        for (; c + kLanes <= d; c += kLanes) {
            Vec16 s = load(gate + c);
            sigmoid16(s);
            store(o + c, load(a + c) * s * m);
        }
        // The channels left over when d is not a multiple of the lane count; the same formula, one
        // value at a time.
        for (; c < d; ++c) o[c] = a[c] / (1.0f + exp1(-gate[c])) * m;
    }
    for (int64_t t = t0; t < t1; ++t) {
        float * y = j.out + (b * j.To + t) * d;
        start_pixel(y, j.bias, d);
        for (int64_t i = 0; i < j.k; ++i) {
            const int64_t ti = t - j.pad_left + i;
            // Skipping a tap has the effect of a zero input frame, so padding needs no storage.
            // With pad_left = 2, output 0 skips taps 0 and 1, which would read frames -2 and -1.
            if (ti < in0 || ti >= in1) continue;
            add_product(y, j.kern + i * d, g + (ti - in0) * d, d);
        }
        if (!j.scale) continue;
        int64_t c = 0;
        for (; c + kLanes <= d; c += kLanes) {
            const Vec16 v = load(y + c) * load(j.scale + c) + load(j.shift + c);
            Vec16 s = v;
            sigmoid16(s);
            // v * sigmoid(v) is SiLU, applied to the value after scale and shift.
            store(y + c, v * s);
        }
        for (; c < d; ++c) {
            const float v = y[c] * j.scale[c] + j.shift[c];
            y[c] = v / (1.0f + exp1(-v));
        }
    }
}

void glu_depthwise_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const Settings s = unpack(user);
    const ggml_tensor * h = dst->src[0];
    const ggml_tensor * kernel = dst->src[1];
    // One pair per thread, kept between calls so that the memory is reused. Each thread reorders
    // the kernel for itself, so none has to wait for another's copy.
    thread_local std::vector<float> kern, scratch;
    load_tap_major(kernel, kern);
    Job j{};
    j.h = static_cast<const float *>(h->data);
    j.kern = kern.data();
    // Sources 0 and 1 are fixed. The optional ones must be taken in the order `glu_depthwise`
    // appends them: mask, bias, scale, shift.
    int i = 2;
    if (s.mask) j.mask = dst->src[i++];
    if (s.bias) j.bias = static_cast<const float *>(dst->src[i++]->data);
    if (s.norm) {
        j.scale = static_cast<const float *>(dst->src[i++]->data);
        j.shift = static_cast<const float *>(dst->src[i++]->data);
    }
    j.d = dst->ne[0];
    j.T = h->ne[1];
    j.To = dst->ne[1];
    j.k = kernel->ne[0];
    j.pad_left = s.pad_left;
    j.out = static_cast<float *>(dst->data);
    const int64_t B = dst->ne[2], rows = j.To * B;
    // Frames in chunks the threads claim as they go (runtime/node_share.h).
    const int64_t per = node_share::chunk_units(rows, nth, 4, 8);
    // One call to `run_frames` makes at most min(per, To) frames and reads at most k - 1 more than
    // it makes. For 8 output frames and k = 5 that is 12 gated frames, within the 13 reserved.
    scratch.resize(static_cast<size_t>((std::min(per, j.To) + j.k) * j.d));
    node_share::for_each_chunk(dst, ith, nth, (rows + per - 1) / per, [&](int64_t c) {
        const int64_t r1 = std::min(rows, (c + 1) * per);
        // Rows count through all batches, so a chunk may cross from one batch into the next and is
        // cut there. With To = 10 and per = 8, chunk 1 holds rows 8 to 15: frames 8 and 9 of batch
        // 0, then frames 0 to 5 of batch 1.
        for (int64_t r = c * per; r < r1;) {
            const int64_t b = r / j.To, t0 = r % j.To, t1 = std::min(j.To, t0 + (r1 - r));
            run_frames(j, b, t0, t1, scratch.data());
            r += t1 - t0;
        }
    });
}

// The op reads these vectors through plain float pointers, which needs F32 values without gaps.
ggml_tensor * f32_vector(ggml_context * ctx, ggml_tensor * v) {
    if (v->type != GGML_TYPE_F32) v = ggml_cast(ctx, v, GGML_TYPE_F32);
    return ggml_is_contiguous(v) ? v : ggml_cont(ctx, v);
}

}  // namespace

ggml_tensor * glu_depthwise(ggml_context * ctx, ggml_tensor * h, ggml_tensor * kernel, int k, int pad_left,
                            int pad_right, ggml_tensor * mask, ggml_tensor * bias, ggml_tensor * scale,
                            ggml_tensor * shift) {
    const int64_t d = h->ne[0] / 2, T = h->ne[1], B = h->ne[2];
    GGML_ASSERT(h->ne[0] == 2 * d && h->ne[3] == 1 && ggml_nelements(kernel) == k * d);
    // Decided before any node is added to `ctx`, so a null return leaves the graph context as it
    // was.
    if (mask && !(mask->type == GGML_TYPE_F32 && mask->ne[0] == T && mask->ne[1] == 1 && mask->ne[3] == 1 &&
                  B % mask->ne[2] == 0)) {
        return nullptr;
    }
    const int64_t To = T + pad_left + pad_right - k + 1;
    GGML_ASSERT(To >= 1);
    if (h->type != GGML_TYPE_F32) h = ggml_cast(ctx, h, GGML_TYPE_F32);
    if (!ggml_is_contiguous(h)) h = ggml_cont(ctx, h);
    if (kernel->type != GGML_TYPE_F32 && kernel->type != GGML_TYPE_F16) kernel = ggml_cast(ctx, kernel, GGML_TYPE_F32);
    if (!ggml_is_contiguous(kernel)) kernel = ggml_cont(ctx, kernel);
    Settings s;
    s.pad_left = pad_left;
    s.pad_right = pad_right;
    // The reshape puts k on axis 0, where the op reads the tap count. Six slots hold the two fixed
    // sources and up to four optional ones.
    ggml_tensor * args[6] = {h, ggml_reshape_4d(ctx, kernel, k, 1, 1, d)};
    int n = 2;
    if (mask) {
        s.mask = true;
        args[n++] = mask;
    }
    if (bias) {
        s.bias = true;
        args[n++] = f32_vector(ctx, bias);
    }
    if (scale && shift) {
        s.norm = true;
        args[n++] = f32_vector(ctx, scale);
        args[n++] = f32_vector(ctx, shift);
    }
    return ggml_custom_4d(ctx, GGML_TYPE_F32, d, To, B, 1, args, n, glu_depthwise_op, GGML_N_TASKS_MAX, pack(s));
}

}  // namespace transcribe::conformer::channel_last
