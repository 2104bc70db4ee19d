/*
 * Runs one-dimensional convolutions over frames with oneDNN inside a ggml graph, with an optional
 * normalisation of the input and an activation on the output. FrameConv::make copies kernel and
 * bias and builds one primitive for a fixed chunk of output frames, frame_conv checks an input
 * against it and adds a custom node, and frame_conv_op computes that node on ggml's threads, which
 * divide the chunks among themselves. The node holds a bare pointer to the FrameConv, so the
 * object has to outlive every computation of the graph. Threads only read the convolution;
 * buffers, streams and memory handles are their own.
 */
#include "blocks/frame_conv.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "products/channel_vectors.h"
#include "products/tile_product.h"
#include "runtime/gelu_erf.h"
#include "products/node_share.h"

namespace transcribe::blocks {

namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

// Output frames per call of the library: a chunk's input and output stay in
// the core's own cache, and one primitive serves every chunk.
constexpr int64_t kChunk = 64;

// Primitives, memories and streams used together must belong to one engine, so all of them take
// this one, created on the first call.
dnnl::engine & cpu_engine() {
    static dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

// Null, another type, unset data or gaps between elements all fail, because the bias is copied as
// one flat run of floats.
bool host_f32(const ggml_tensor * t) {
    return t && t->type == GGML_TYPE_F32 && t->data && ggml_is_contiguous(t);
}

}  // namespace

// Filled by make and only read by frame_conv_op, so threads share it without a lock. Kernel and
// bias are held as copies, and the op does not go back to the spec's tensors.
struct FrameConv::Impl {
    uint64_t id = 0;  // names this convolution in the threads' bound handles (an address may come back)
    FrameConvSpec spec;
    int64_t K = 0, IC = 0, OC = 0;
    int64_t chunk_in = 0;  // input frames of one chunk
    dnnl::convolution_forward prim;
    dnnl::memory::desc src_md, dst_md, weights_md, scratch_md;
    std::vector<float> bias;  // OC values (zeros without a bias)
    std::vector<uint8_t> weights;                    // the kernel in the primitive's layout
};

FrameConv::FrameConv(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, as the unique_ptr needs that to delete it.
FrameConv::~FrameConv() = default;

int64_t FrameConv::kernel_size() const { return impl_->K; }
int64_t FrameConv::in_channels() const { return impl_->IC; }
int64_t FrameConv::out_channels() const { return impl_->OC; }
int FrameConv::stride() const { return impl_->spec.stride; }
// No padding is applied, so an input shorter than the kernel gives 0 frames. With K = 3 and stride
// 2, 10 frames give (10 - 3) / 2 + 1 = 4.
int64_t FrameConv::out_frames(int64_t frames) const {
    return frames < impl_->K ? 0 : (frames - impl_->K) / impl_->spec.stride + 1;
}

std::unique_ptr<FrameConv> FrameConv::make(const FrameConvSpec & spec, std::string & error) {
    const ggml_tensor * k = spec.kernel;
    if (!k || !k->data || (k->type != GGML_TYPE_F32 && k->type != GGML_TYPE_F16) || !ggml_is_contiguous(k) ||
        k->ne[3] != 1 || spec.stride < 1) {
        error = "convolution kernel must be a contiguous F32 or F16 [K, IC, OC] tensor in host memory";
        return nullptr;
    }
    // Atomic, so convolutions made at the same time on different threads still get different ids.
    static std::atomic<uint64_t> next_id{1};
    auto impl = std::make_unique<Impl>();
    impl->id = next_id++;
    impl->spec = spec;
    impl->K = k->ne[0];
    impl->IC = k->ne[1];
    impl->OC = k->ne[2];
    if (spec.bias && (!host_f32(spec.bias) || ggml_nelements(spec.bias) != impl->OC)) {
        error = "convolution bias must be F32 with one value per output channel";
        return nullptr;
    }
    const int64_t K = impl->K, IC = impl->IC, OC = impl->OC;
    // The last of the 64 output frames starts (kChunk - 1) * stride frames in and reads K: with K
    // = 3 and stride 2 that is 63 * 2 + 3 = 129 frames.
    impl->chunk_in = (kChunk - 1) * spec.stride + K;
    impl->bias.assign(static_cast<size_t>(OC), 0.0f);
    if (spec.bias) std::memcpy(impl->bias.data(), spec.bias->data, impl->bias.size() * sizeof(float));
    // ggml's [K, IC, OC] is the library's oiw layout.
    std::vector<float> plain(static_cast<size_t>(K * IC * OC));
    if (k->type == GGML_TYPE_F32) {
        std::memcpy(plain.data(), k->data, plain.size() * sizeof(float));
    } else {
        ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t *>(k->data), plain.data(), static_cast<int64_t>(plain.size()));
    }
    products::single_threaded_here();
    try {
        dnnl::engine & eng = cpu_engine();
        // Dimensions are given as batch, channels, width whatever the layout; nwc puts channels
        // innermost, which matches ggml's [channels, frames], so tensors can be read and written
        // in place.
        impl->src_md = dnnl::memory::desc({1, IC, impl->chunk_in}, dt::f32, tag::nwc);
        impl->dst_md = dnnl::memory::desc({1, OC, kChunk}, dt::f32, tag::nwc);
        // With tag::any the library picks the kernel layout it prefers, which is why the weights
        // are reordered below.
        const dnnl::memory::desc any_w({OC, IC, K}, dt::f32, tag::any);
        const dnnl::memory::desc bias_md({OC}, dt::f32, tag::x);
        dnnl::primitive_attr attr;
        // In user mode the caller supplies the scratch memory, so many threads can execute the one
        // primitive at once, each with its own buffer.
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        const dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference,
                                                   dnnl::algorithm::convolution_direct, impl->src_md, any_w, bias_md,
                                                   impl->dst_md, {spec.stride}, {0}, {0});
        const dnnl::convolution_forward::primitive_desc pd(desc, attr, eng);
        impl->prim = dnnl::convolution_forward(pd);
        impl->scratch_md = pd.scratchpad_desc();
        impl->weights_md = pd.weights_desc();
        impl->weights.resize(impl->weights_md.get_size());
        // This memory only wraps plain, which therefore has to stay alive until the reorder has
        // finished.
        dnnl::memory from(dnnl::memory::desc({OC, IC, K}, dt::f32, tag::oiw), eng, plain.data());
        dnnl::memory to(impl->weights_md, eng, impl->weights.data());
        dnnl::stream stream(eng);
        dnnl::reorder(from, to).execute(stream, from, to);
        stream.wait();
    } catch (const dnnl::error & e) {
        error = e.what();
        return nullptr;
    }
    return std::unique_ptr<FrameConv>(new FrameConv(std::move(impl)));
}

namespace {

// Mean and the factor 1 / sqrt(variance + eps) of all n values, as a
// one-group normalisation computes them: sums in doubles (eight running
// sums, so the loop is not bound by the latency of one), the deviations in
// floats.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void whole_input_moments(
    const float * x, int64_t n, float eps, float & mean, float & factor) {
    constexpr int64_t kSums = 8;
    double part[kSums] = {};
    // Whole groups of eight go through the running sums and the rest through the tail loop: of 19
    // values, 16 and then 3.
    int64_t i = 0;
    for (; i + kSums <= n; i += kSums)
        for (int64_t j = 0; j < kSums; ++j) part[j] += static_cast<double>(x[i + j]);
    double sum = 0.0;
    for (; i < n; ++i) sum += static_cast<double>(x[i]);
    for (double p : part) sum += p;
    mean = static_cast<float>(sum / static_cast<double>(n));
    double part2[kSums] = {};
    for (i = 0; i + kSums <= n; i += kSums)
        for (int64_t j = 0; j < kSums; ++j) {
            const float v = x[i + j] - mean;
            part2[j] += static_cast<double>(v * v);
        }
    double sum2 = 0.0;
    for (; i < n; ++i) {
        const float v = x[i] - mean;
        sum2 += static_cast<double>(v * v);
    }
    for (double p : part2) sum2 += p;
    // Divides by n, not n - 1. For a constant input the variance is 0 and eps alone keeps the
    // factor finite: with eps = 1e-5 it is about 316.
    const float variance = static_cast<float>(sum2 / static_cast<double>(n));
    factor = 1.0f / std::sqrt(variance + eps);
}

// tanh in place: (1 - e) / (1 + e) with e = exp(-2 |x|), the sign of x put
// back; within 3e-7 of the exact value everywhere.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void tanh_rows(float * y, int64_t n) {
    using namespace conformer::channel_vectors;
    int64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
        const Vec16 x = load(y + i);
        const Vec16 zero = {};
        // Working on |x| keeps e between 0 and 1, so the exponential cannot overflow for large
        // inputs. For x = -1, e is about 0.1353, t about 0.7616 and the result about -0.7616.
        const Vec16 a = x < zero ? -x : x;
        Vec16 e = a * -2.0f;
        exp16(e);
        const Vec16 t = (1.0f - e) / (1.0f + e);
        store(y + i, x < zero ? -t : t);
    }
    for (; i < n; ++i) y[i] = std::tanh(y[i]);
}

// Works in place and on each value by itself, so applying it chunk by chunk gives what a pass over
// the whole output would.
void activate(FrameActivation act, float * y, int64_t n) {
    switch (act) {
        case FrameActivation::none:
            return;
        case FrameActivation::tanh:
            tanh_rows(y, n);
            return;
        case FrameActivation::gelu_erf:
            gelu_erf_rows(y, y, n);
            return;
    }
}

// Entered by each of the nth threads for the same node; user is the FrameConv that frame_conv
// passed in.
void frame_conv_op(ggml_tensor * dst, int ith, int nth, void * user) {
    const FrameConv::Impl & c = static_cast<const FrameConv *>(user)->impl();
    const ggml_tensor * x = dst->src[0];
    const int64_t IC = c.IC, OC = c.OC, stride = c.spec.stride;
    const int64_t frames = x->ne[1], out = dst->ne[1];
    const auto * in = static_cast<const float *>(x->data);
    auto * y = static_cast<float *>(dst->data);

    float mean = 0.0f, factor = 1.0f;
    const float *scale = nullptr, *shift = nullptr;
    if (c.spec.normalise_input) {
        // Every thread takes the moments of the whole input itself: the same
        // numbers in every thread, and no meeting point inside the node.
        whole_input_moments(in, frames * IC, c.spec.norm_eps, mean, factor);
        // Sources 1 and 2 exist exactly when normalise_input is set, which frame_conv enforces.
        // Below, a non-null scale stands for that setting.
        scale = static_cast<const float *>(dst->src[1]->data);
        shift = static_cast<const float *>(dst->src[2]->data);
    }

    products::single_threaded_here();
    // Kept per thread from node to node, so later nodes rarely allocate. They may hold values of
    // another convolution and must be overwritten before use.
    thread_local std::vector<float> staged, tail_out;
    thread_local std::vector<uint8_t> scratch;
    thread_local std::unique_ptr<dnnl::stream> stream;
    if (!stream) stream = std::make_unique<dnnl::stream>(cpu_engine());
    if (scratch.size() < c.scratch_md.get_size()) scratch.resize(c.scratch_md.get_size());
    struct Bound {
        // A dnnl::memory is a shared handle: args holds copies of these members, and a new data
        // pointer set on src, dst or pad is seen through args too.
        dnnl::memory src, wei, bias, dst, pad;
        std::unordered_map<int, dnnl::memory> args;
    };
    thread_local std::unordered_map<uint64_t, Bound> bound;
    auto it = bound.find(c.id);
    if (it == bound.end()) {
        // Handles of convolutions of models since freed are never used again:
        // forget them all now and then instead of keeping them for good.
        if (bound.size() >= 64) bound.clear();
        dnnl::engine & eng = cpu_engine();
        Bound b;
        // Source, destination and scratchpad are bound without a buffer, since their addresses
        // change between calls. Weights and bias stay put as long as the convolution lives and are
        // bound once.
        b.src = dnnl::memory(c.src_md, eng, DNNL_MEMORY_NONE);
        b.wei = dnnl::memory(c.weights_md, eng, const_cast<uint8_t *>(c.weights.data()));
        b.bias = dnnl::memory(dnnl::memory::desc({OC}, dt::f32, tag::x), eng, const_cast<float *>(c.bias.data()));
        b.dst = dnnl::memory(c.dst_md, eng, DNNL_MEMORY_NONE);
        b.pad = dnnl::memory(c.scratch_md, eng, DNNL_MEMORY_NONE);
        b.args = {{DNNL_ARG_SRC, b.src},   {DNNL_ARG_WEIGHTS, b.wei},   {DNNL_ARG_BIAS, b.bias},
                  {DNNL_ARG_DST, b.dst},   {DNNL_ARG_SCRATCHPAD, b.pad}};
        it = bound.emplace(c.id, std::move(b)).first;
    }
    Bound & b = it->second;
    // Set on every call, because a convolution with a larger scratchpad may have made this
    // thread's vector move since the handle was bound.
    b.pad.set_data_handle(scratch.data());

    // Rounded up: 150 output frames make three chunks of 64, 64 and 22.
    const int64_t n_chunks = (out + kChunk - 1) / kChunk;
    // The threads claim the chunks as they go (runtime/node_share.h).
    node_share::for_each_chunk(dst, ith, nth, n_chunks, [&](int64_t ch) {
        const int64_t o0 = ch * kChunk;
        const int64_t n_out = std::min(kChunk, out - o0);
        const int64_t i0 = o0 * stride;
        // With K = 3, stride 2 and 301 input frames, chunk 2 starts at output 128 and input 256
        // and has 45 frames left, just what its 22 outputs read: 21 * 2 + 3. Neighbouring chunks
        // share K - stride input frames when that is positive.
        const int64_t n_in = std::min(c.chunk_in, frames - i0);  // frames this chunk reads
        const float * src = in + i0 * IC;
        // The primitive always reads chunk_in frames, so a full chunk without normalisation is
        // read straight from the input, while a short one would run past its end.
        if (scale || n_in < c.chunk_in) {
            // Normalised, or the last chunk: a copy, zero past the input.
            staged.resize(static_cast<size_t>(c.chunk_in * IC));
            if (scale) {
                for (int64_t t = 0; t < n_in; ++t) {
                    const float * p = src + t * IC;
                    float * q = staged.data() + t * IC;
                    for (int64_t i = 0; i < IC; ++i) q[i] = ((p[i] - mean) * factor) * scale[i] + shift[i];
                }
            } else {
                std::memcpy(staged.data(), src, static_cast<size_t>(n_in * IC) * sizeof(float));
            }
            // Clears what an earlier chunk left behind. The zeros reach only output frames past
            // n_out, which are dropped.
            std::fill(staged.begin() + n_in * IC, staged.end(), 0.0f);
            src = staged.data();
        }
        float * dst_chunk = y + o0 * OC;
        // The primitive always writes kChunk frames, so a short chunk goes to a side buffer first;
        // written directly it would overrun the node's data.
        if (n_out < kChunk) {
            tail_out.resize(static_cast<size_t>(kChunk * OC));
            dst_chunk = tail_out.data();
        }
        b.src.set_data_handle(const_cast<float *>(src));
        b.dst.set_data_handle(dst_chunk);
        c.prim.execute(*stream, b.args);
        if (dst_chunk != y + o0 * OC) std::memcpy(y + o0 * OC, dst_chunk, static_cast<size_t>(n_out * OC) * sizeof(float));
        // Comes after the copy, so it touches only the n_out frames that are kept.
        activate(c.spec.activation, y + o0 * OC, n_out * OC);
    });
}

}  // namespace

// Returns null, adding no node, when the input or the normalisation tensors do not fit the
// convolution.
ggml_tensor * frame_conv(ggml_context * ctx, const FrameConv & conv, ggml_tensor * x, ggml_tensor * scale,
                         ggml_tensor * shift) {
    const FrameConv::Impl & c = conv.impl();
    if (!x || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[0] != c.IC || x->ne[2] != 1 ||
        x->ne[3] != 1) {
        return nullptr;
    }
    const int64_t out = conv.out_frames(x->ne[1]);
    // Fewer frames than the kernel size would leave an output without frames.
    if (out < 1) return nullptr;
    // Scale and shift come together or not at all, and exactly when the spec asks for
    // normalisation; the op relies on this and does not check again.
    if (c.spec.normalise_input != (scale != nullptr) || (scale != nullptr) != (shift != nullptr)) return nullptr;
    if (scale && (scale->type != GGML_TYPE_F32 || shift->type != GGML_TYPE_F32 || !ggml_is_contiguous(scale) ||
                  !ggml_is_contiguous(shift) || ggml_nelements(scale) != c.IC || ggml_nelements(shift) != c.IC)) {
        return nullptr;
    }
    ggml_tensor * args[3] = {x, scale, shift};
    // The order of args fixes the source indices the op reads. GGML_N_TASKS_MAX lets the node use
    // as many threads as the graph is computed with.
    return ggml_custom_4d(ctx, GGML_TYPE_F32, c.OC, out, 1, 1, args, scale ? 3 : 1, frame_conv_op, GGML_N_TASKS_MAX,
                          const_cast<FrameConv *>(&conv));
}

}  // namespace transcribe::blocks
