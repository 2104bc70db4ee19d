// Gigaam model files (architecture "gigaam"): every key and tensor the
// gigaam family reads for either head, from a Plan so that tests can change
// any key, type, shape or value. All weights are random unless given.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "modelwriter.h"
#include "profiles/tensor_list.h"

namespace modelwriter::gigaam {

struct Plan : ListedPlan {
    std::string head = "rnnt";  // "rnnt" or "ctc"
    uint32_t n_layers = 2, d_model = 16, heads = 2, d_ff = 32, conv_kernel = 5;
    uint32_t subsampling_factor = 4, subs_kernel = 5, pos_emb_max_len = 5000;
    std::string attention = "rotary", conv_norm = "layer_norm";
    uint32_t classes = 10;                     // joint.num_classes or head.num_classes; blank last
    uint32_t pred_hidden = 12, pred_layers = 1, joint_hidden = 14;
    std::string joint_activation = "relu";
    uint32_t mels = 8, sample_rate = 16000, n_fft = 320, win = 320, hop = 160;
    std::string frontend_type = "log_mel", window = "hann", normalize = "none", mel_norm = "slaney";
    bool write_center = true;                  // false: key left out
    std::vector<std::string> vocab;            // empty: "▁t1" ... then "<blk>", one piece per class
    std::string variant;                       // empty: key left out
    // matrix_type: every "matrix types" weight.
    ggml_type conv_type = GGML_TYPE_F32;       // pre-encode, pointwise, depthwise and CTC weights
};

// The published geometry: 16 layers of width 768, 16 heads, feed-forward
// 3072, 64 mel bands from a 320-point FFT, RNN-T head with a 320-wide
// predictor and joint and 1025 classes; F16 weights.
Plan real_plan();

void build(GgufBuilder & b, const Plan & plan);

}  // namespace modelwriter::gigaam
