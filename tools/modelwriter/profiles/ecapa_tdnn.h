// Language-identification model files (ECAPA-TDNN): every key and tensor the
// ecapa_tdnn family reads, from a Plan so that tests can change any key,
// type or shape. No real weights are reachable, so all weights are random.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "modelwriter.h"

namespace modelwriter::ecapa_tdnn {

struct Plan {
    uint32_t sample_rate = 16000, n_fft = 32, hop = 8, win = 24, mels = 8;
    std::string window = "hamming_periodic", pad_mode = "constant", normalize = "sentence_mean";
    float log_clamp_min = 1e-10f, top_db = 80.0f;
    std::vector<int32_t> channels = {32, 32, 32, 32, 96};
    std::vector<int32_t> kernels = {5, 3, 3, 3, 1};
    std::vector<int32_t> dilations = {1, 2, 3, 4, 1};
    uint32_t scale = 8, se = 8, attention = 16, embedding = 12, hidden = 10;
    float asp_eps = 1e-12f, slope = 0.01f;
    std::vector<std::string> codes = {"en", "de", "fr"};
    std::vector<std::string> names = {"English", "German", "French"};
    std::vector<std::string> aliases = {"eng=en", "deu=de"}; // empty: key left out
    std::string variant;                                     // empty: key left out
    float weight_scale = 0.3f;
    std::map<std::string, ggml_type> types;              // per-tensor type (default F32)
    std::map<std::string, std::vector<int64_t>> shapes;  // per-tensor shape override
    std::set<std::string> skip;                          // tensors left out
    bool keys_only = false;                              // no tensors at all
};

// The published network's sizes: 60 mel bands, 1024 channels, 107 labels.
Plan real_plan();

void build(GgufBuilder & b, const Plan & plan);

}  // namespace modelwriter::ecapa_tdnn
