// The convolution overrides a model keeps from its load (transcribe_model in
// core/model.h); the convolution blocks act on them (blocks/conv.h).
#pragma once

namespace transcribe::conformer {

// A user's override of one convolution choice: keep the back end's default,
// force the direct form, or forbid it.
enum class ConvSwitch { Default, Force, Forbid };

// The convolution overrides, read once at model load (blocks/switches.h).
struct ConvSwitches {
    ConvSwitch pointwise_matmul = ConvSwitch::Default;
    ConvSwitch depthwise_direct = ConvSwitch::Default;
    bool cpu_kernels = true;  // the CPU's own nodes (channel_last) where the back end is the CPU
};

}  // namespace transcribe::conformer
