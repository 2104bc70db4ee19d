// MedASR model files (architecture "medasr"): every key and tensor the
// medasr family reads, from a Plan so that tests can change any key, type,
// shape or value. No real weights are reachable, so all weights are random.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "modelwriter.h"
#include "profiles/tensor_list.h"

namespace modelwriter::medasr {

struct Plan : ListedPlan {
    uint32_t n_layers = 2, hidden = 16, heads = 2, kv_heads = 2, head_dim = 8, intermediate = 32, conv_kernel = 5;
    float conv_w0 = 1.0f, conv_w1 = 1.0f, ff_w0 = 1.0f, ff_w1 = 0.5f, eps = 1e-5f;
    uint32_t max_pos_emb = 64;
    float bn_momentum = 0.1f, rope_theta = 10000.0f;
    std::string rope_type = "default";
    uint32_t mel_bins = 8, sub_kernel = 3, sub_stride = 2, sub_channels = 12, sub_layers = 2;
    uint32_t vocab = 12, blank = 0;
    uint32_t sample_rate = 16000, mels = 8, n_fft = 512, win = 400, hop = 160;
    float log_clamp_min = 1e-5f, lower_hz = 125.0f, upper_hz = 7600.0f;
    std::vector<std::string> pieces;  // empty: "<blank>", "<s>", "</s>", "<unk>", then "▁w4", "▁w5", ...
    std::string variant;              // empty: key left out
    bool keep_values = true;
};

// Real dimensions of the 100M class (17 layers, width 512, 8 heads,
// feed-forward 2048, 128 mel bands), F16 matrices.
Plan real_plan();

void build(GgufBuilder & b, const Plan & plan);

}  // namespace modelwriter::medasr
