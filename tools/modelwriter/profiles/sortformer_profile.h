// Speaker-activity model files: a FastConformer encoder, a post-norm
// transformer and per-speaker sigmoid heads. Tests build tiny files with
// chosen weights from a Plan; the registered profile writes random ones.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "modelwriter.h"

namespace modelwriter::sortformer {

struct Plan {
    int32_t max_speakers = 4, frame_hop = 1280;
    int32_t enc_layers = 1, enc_d_model = 16, enc_heads = 2, enc_d_ff = 32, conv_kernel = 3, sub_channels = 4;
    int32_t num_mels = 16;
    int32_t tf_layers = 1, tf_d_model = 8, tf_heads = 2, tf_d_ff = 16;
    int32_t chunk_len = 188, spkcache_len = 188, fifo_len = 188, update_period = 144;
    std::string normalize = "per_feature";
    int32_t pre_ln = -1;  // -1: key left out; 0 or 1: written
    std::string variant;  // empty: key left out

    std::map<std::string, std::vector<float>> values;    // chosen tensor values (names without prefix)
    std::map<std::string, std::vector<int64_t>> shapes;  // per-tensor shape
    std::set<std::string> skip;                          // tensors left out
};

// The "stt.sortformer.*" and front-end keys and every tensor under `prefix`
// (empty for a stand-alone file), without "general.architecture".
void build_diarizer(GgufBuilder & b, const Plan & plan, const std::string & prefix);

// A stand-alone file: "general.architecture" "sortformer" and the above.
void build(GgufBuilder & b, const Plan & plan);

// Chosen weights (tensor names without prefix) that make a diarizer of the
// plan's sizes hear two speakers: speaker 1 where the first subsampled mel
// band (mel band 0) is above its mean, speaker 2 where the second one (mel
// band 8) is. Every attention, feed-forward and convolution branch adds
// nothing, so each frame is judged alone; the other speakers never speak.
std::map<std::string, std::vector<float>> two_speaker_values(const Plan & plan);

}  // namespace modelwriter::sortformer
