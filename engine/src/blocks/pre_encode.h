// The three-stage convolution front that subsamples log-mel frames by 8
// before the first conformer layer.
#pragma once

#include "blocks/conv.h"
#include "ggml.h"

namespace transcribe::conformer {

struct PreEncodeView {
    ggml_tensor * conv0_w = nullptr;  // [3, 3, 1, C]
    ggml_tensor * conv0_b = nullptr;  // [C]
    ggml_tensor * conv2_w = nullptr;  // depthwise [3, 3, 1, C]
    ggml_tensor * conv2_b = nullptr;
    ggml_tensor * conv3_w = nullptr;  // pointwise [1, 1, C, C]
    ggml_tensor * conv3_b = nullptr;
    ggml_tensor * conv5_w = nullptr;  // depthwise
    ggml_tensor * conv5_b = nullptr;
    ggml_tensor * conv6_w = nullptr;  // pointwise
    ggml_tensor * conv6_b = nullptr;
    ggml_tensor * sub_out_w = nullptr;  // [F'*C, d]
    ggml_tensor * sub_out_b = nullptr;  // [d]
};

// Per-stage frame masks [1, frames, 1, B] (1 audio, 0 padding), created by
// build_pre_encode and filled by the caller before each run.
struct PreEncodeValidMasks {
    ggml_tensor * valid_s1 = nullptr;
    ggml_tensor * valid_s2 = nullptr;
    ggml_tensor * valid_s3 = nullptr;
    ggml_tensor * extent_s2 = nullptr;
    ggml_tensor * extent_s3 = nullptr;
};

// mel [T, n_mels, 1, B] -> [d, T', B], or null when sub_out_w does not fit
// the subsampled width (logged with `family`, "conformer" when null).
ggml_tensor * build_pre_encode(ggml_context * ctx, const PreEncodeView & w, ggml_tensor * mel,
                               const ConvPolicy & policy, const char * prefix, const char * family,
                               PreEncodeValidMasks * masks);

// The two halves of build_pre_encode, for callers that run the convolutions
// over pieces of the input and the output matrix once over all of them:
// mel -> features [F' * C, T', B] (channel by channel, mel positions within
// a channel), or null as above; then features -> [d, T', B].
ggml_tensor * build_pre_encode_features(ggml_context * ctx, const PreEncodeView & w, ggml_tensor * mel,
                                        const ConvPolicy & policy, const char * prefix, const char * family,
                                        PreEncodeValidMasks * masks);
ggml_tensor * pre_encode_output(ggml_context * ctx, const PreEncodeView & w, ggml_tensor * features,
                                const char * prefix);

}  // namespace transcribe::conformer
