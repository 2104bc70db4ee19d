// Parakeet model files: a FastConformer encoder with a TDT, RNN-T or CTC
// head, optionally a voice-activity head, a language prompt and an embedded
// speaker-activity model. Tests build tiny files with chosen weights from a
// Plan; the registered profiles write random ones, tiny or real-size.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "modelwriter.h"

namespace modelwriter::parakeet {

struct Plan {
    std::string head = "tdt";  // "tdt", "rnnt" or "ctc"
    int32_t n_layers = 2, d_model = 16, n_heads = 2, d_ff = 32, conv_kernel = 3;
    int32_t sub_channels = 4, num_mels = 16;
    int32_t pred_hidden = 8, pred_layers = 1, joint_hidden = 8;
    std::vector<int32_t> durations = {0, 1, 2, 3, 4};
    std::vector<std::string> pieces;  // empty: the tiny default vocabulary
    std::string att_style = "regular";
    int32_t att_left = -1, att_right = -1;  // written only when >= 0 or the style is not regular
    std::string conv_norm = "batch_norm";
    bool use_bias = false, xscaling = false;

    bool vad = false;
    int32_t vad_hidden = 8, vad_kernel = 3;
    float speech_threshold = 0.5f, min_speech = 0.1f, min_gap = 0.1f;
    float max_segment = 30.0f, min_segment = 1.0f, min_pause = 0.2f, scan_block = 120.0f;

    bool prompt = false;
    int32_t num_prompts = 3, prompt_hidden = 8;
    std::vector<std::string> prompt_locales = {"en-US", "de-DE"};
    std::vector<int32_t> prompt_indices = {0, 1};

    bool diarizer = false;
    std::string diarizer_prefix;  // empty: the key is left out (the default prefix applies)

    ggml_type matrix_type = GGML_TYPE_F32;  // tensors of any type
    ggml_type conv_type = GGML_TYPE_F32;    // tensors of F32 or F16 only
    bool fan_in_scale = false;              // random weights at 1 / sqrt(fan-in) (real-size files)
    float blank_bias = 0.0f;                // added to the blank logit of random joints

    std::map<std::string, std::vector<float>> values;    // chosen tensor values
    std::map<std::string, ggml_type> types;              // per-tensor type
    std::map<std::string, std::vector<int64_t>> shapes;  // per-tensor shape
    std::set<std::string> skip;                          // tensors left out
};

// The default tiny vocabulary: "<unk>" then word pieces ("▁" marks a word start).
std::vector<std::string> tiny_pieces();

// The real-size TDT file of the benchmarks (24 layers, d_model 1024, 8 heads,
// d_ff 4096, 128 mels, predictor 640, 1,024 pieces, voice-activity head).
Plan real_size_plan(ggml_type matrix_type);

void build(GgufBuilder & b, const Plan & plan);

}  // namespace modelwriter::parakeet
