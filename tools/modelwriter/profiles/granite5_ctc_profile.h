// Granite CTC model files (architecture "granite_speech5_ctc"): every key and
// tensor the granite5_ctc family reads, from a Plan so that tests can change
// any key, type or shape. No real weights are reachable, so all weights are
// random.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "modelwriter.h"
#include "profiles/tensor_list.h"

namespace modelwriter::granite5_ctc {

struct Plan : ListedPlan {
    uint32_t n_layers = 3, hidden = 16, heads = 2, head_dim = 8, intermediate = 24, input_dim = 32, output_dim = 12;
    uint32_t conv_kernel = 5, conv_expansion = 2, context_size = 8, max_pos_emb = 8, self_cond_layer = 2;
    std::vector<int32_t> subsample_layers = {1};  // empty: key left out
    uint32_t blank_id = 0;
    std::string frontend_type = "log_mel", window = "hann_periodic", normalize = "per_utterance";
    std::string pad_mode = "reflect", mel_norm = "htk";  // empty: key left out
    uint32_t sample_rate = 16000, mels = 8, n_fft = 512, win = 400, hop = 160, delta_win = 3, stack = 2;
    float dither = 0.0f, logmel_floor_db = -80.0f;
    bool deltas = true;
    std::vector<std::string> vocab;  // empty: "<blank>" then "▁w1" ... up to output_dim pieces
    std::string variant;             // empty: key left out
};

// Real dimensions of the 470M-parameter class (16 layers, width 1024, 8
// heads of 128, 80 mel bands with deltas) with random F16 weights.
Plan real_plan();

void build(GgufBuilder & b, const Plan & plan);

}  // namespace modelwriter::granite5_ctc
