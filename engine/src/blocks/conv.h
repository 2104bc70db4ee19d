// Convolution building blocks shared by the encoder blocks and the model
// families. All are graph builders: they add nodes to the caller's context
// and keep no state. Shapes are innermost axis first.
#pragma once

#include "core/conv_switches.h"
#include "ggml.h"

namespace transcribe::conformer {

// Which implementation each convolution of an encoder uses.
struct ConvPolicy {
    bool pointwise_matmul = false;       // conformer pointwise convolutions as matrix products
    bool conv0_direct = false;           // first subsampling convolution: direct 2-D convolution
    bool depthwise_direct = false;       // conformer depthwise convolution: direct depthwise op
    bool pre_depthwise_direct = false;   // subsampling depthwise convolutions: direct depthwise op
    bool causal_subsampling = false;     // padding 2, each stage cut to n / 2 + 1
    bool mask_depthwise_stages = false;  // validity masks after depthwise stages too
    bool pointwise_f32 = false;          // subsampling pointwise convolutions via conv_2d_f32
    bool channel_last = false;           // CPU kernels over channels-innermost activations (subsampler, conv module)
};

// kernel [KW, KH, IC, OC], input [W, H, IC, N] -> [OW, OH, OC, N]; im2col in F32.
ggml_tensor * conv_2d_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1,
                          int p0, int p1, int d0, int d1);

// kernel [K, IC, OC], input [L, IC, N] -> [OL, OC, N]; im2col in the kernel's type.
ggml_tensor * conv_1d_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int p0,
                          int d0);

// Depthwise: kernel [KW, KH, 1, C], input [W, H, C, N] -> [OW, OH, C, N] via im2col.
ggml_tensor * conv_2d_dw_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int s1,
                             int p0, int p1, int d0, int d1);

// Same, with ggml's direct depthwise operation (kernel cast to F32 first).
ggml_tensor * conv_2d_dw_direct_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0,
                                    int s1, int p0, int p1, int d0, int d1);

// Depthwise 1-D: kernel [K, 1, C], input [L, C, N] -> [OL, C, N]. One batch
// goes through im2col, several through the direct depthwise operation.
ggml_tensor * conv_1d_dw_f32(ggml_context * ctx, ggml_tensor * kernel, ggml_tensor * input, int s0, int p0,
                             int d0);

// x [T, C, ...] * scale + shift, both [C] on the second axis.
ggml_tensor * fused_batch_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * scale, ggml_tensor * shift);

// Relative shift of attention scores x [a, b, c, e]: entry (r, i) of the
// result is x[r + b - 1 - i, i] where that index lies in [0, a), 0 at the
// one padded column, and wraps into the next row beyond it.
ggml_tensor * rel_shift(ggml_context * ctx, ggml_tensor * x);

// True when forced, false when forbidden, else `def`.
bool resolve_conv_direct(ConvSwitch s, bool def);

// Whether pointwise convolutions run as matrix products on this back end
// (all but Vulkan), unless `s` forces or forbids it.
bool detect_direct_pw(const char * backend_name, ConvSwitch s);

// The choices that follow the back end and the overrides: pointwise
// convolutions as matrix products off Vulkan, a direct first convolution,
// direct depthwise convolutions (in the subsampler not on Metal), and the
// CPU kernels when the back end is the CPU unless `s` turns them off. The
// subsampler's padding and masking fields keep their defaults.
ConvPolicy backend_conv_policy(const char * backend_name, const ConvSwitches & s);

}  // namespace transcribe::conformer
