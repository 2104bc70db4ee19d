// Strided 1-D convolutions without padding over channels-innermost frames
// [C, L] (a waveform front: raw samples in, encoder frames out), as CPU
// nodes on oneDNN's f32 direct convolution. The kernel is put into the
// library's layout once, when the model loads; a node runs the convolution
// over fixed chunks of output frames (the worker threads share the chunks,
// the last chunk is read from a zero-padded copy), so no unfolded copy of
// the input is made and no code is generated while a graph runs. What
// follows the convolution in the front happens on the way out of each chunk:
// the bias, and tanh or the exact GELU. The convolution may also normalise
// its input first: one group over all its values (mean and variance of the
// whole input), then a scale and a shift per channel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ggml.h"

namespace transcribe::blocks {

enum class FrameActivation { none, tanh, gelu_erf };

struct FrameConvSpec {
    const ggml_tensor * kernel = nullptr;  // [K, IC, OC], F32 or F16, in host memory
    const ggml_tensor * bias = nullptr;    // [OC] F32 in host memory, or null
    int stride = 1;
    FrameActivation activation = FrameActivation::none;
    bool normalise_input = false;  // one-group normalisation, then the node's scale and shift
    float norm_eps = 1e-5f;
};

// One prepared convolution. Must outlive every graph built on it.
class FrameConv {
public:
    ~FrameConv();
    // Null with `error` when the kernel is not an F32/F16 [K, IC, OC] tensor in
    // host memory, the bias does not fit, or the library refuses the shape.
    static std::unique_ptr<FrameConv> make(const FrameConvSpec & spec, std::string & error);

    int64_t kernel_size() const;
    int64_t in_channels() const;
    int64_t out_channels() const;
    int stride() const;
    // Output frames for `frames` input frames; 0 when fewer than the kernel.
    int64_t out_frames(int64_t frames) const;

    struct Impl;
    Impl & impl() const { return *impl_; }

private:
    explicit FrameConv(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The node: x [IC, L] (contiguous F32) -> [OC, out_frames(L)]. With
// normalise_input, scale and shift are F32 [IC]; otherwise both null. Null
// when x does not fit or is shorter than the kernel.
ggml_tensor * frame_conv(ggml_context * ctx, const FrameConv & conv, ggml_tensor * x, ggml_tensor * scale = nullptr,
                         ggml_tensor * shift = nullptr);

}  // namespace transcribe::blocks
