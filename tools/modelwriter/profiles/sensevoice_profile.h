// SenseVoice model files: every key and tensor the sensevoice family reads,
// from a Plan so that tests can change any key, type or shape. Weights are
// random, or "steered": an encoder that passes each frame's strongest input
// dimension through to a CTC head mapping dimensions to classes, so the
// output is known in advance (see build()).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "modelwriter.h"

namespace modelwriter::sensevoice {

// Vocabulary of the tiny files: control tags first (token type 3), then
// word pieces.
enum TinyToken : int32_t {
    kBlank = 0,
    kZh = 3,
    kEn = 4,
    kYue = 5,
    kJa = 6,
    kKo = 7,
    kNoSpeech = 8,
    kNeutral = 9,
    kSpeech = 11,
    kWithItn = 13,
    kWoItn = 14,
    kHello = 15,
};
std::vector<std::string> tiny_vocabulary();

struct Plan {
    uint32_t n_blocks = 3, tp_blocks = 2, d_model = 16, d_input = 24, heads = 4, d_ff = 24, kernel = 5,
             sanm_shift = 0;
    std::string attention_type = "sanm";
    bool normalize_before = true;
    uint32_t lang_auto = 0, lang_zh = 3, lang_en = 4, lang_yue = 7, lang_ja = 11, lang_ko = 12, lang_nospeech = 13,
             withitn = 14, woitn = 15;
    std::string frontend_type = "kaldi_fbank_lfr", window = "hamming", normalize = "per_feature",
                fbank_style = "kaldi_htk";
    uint32_t mels = 8, sample_rate = 16000, n_fft = 512, win = 400, hop = 160, lfr_m = 3, lfr_n = 2;
    float dither = 0.0f;
    std::vector<std::string> vocab = tiny_vocabulary();
    std::vector<int32_t> token_types;  // empty: control for "<...>" pieces, normal otherwise
    std::string variant;               // empty: key left out
    ggml_type matrix_type = GGML_TYPE_F32;
    float weight_scale = 0.3f;
    // Steered weights (tiny vocabulary only): query row r and the features
    // (all of them) each light one input dimension; the CTC head maps
    // dimension 0 (automatic language) and 4 to kEn, 1 to kNeutral, 2 to
    // kSpeech, 3 to kZh, 5 (the features) to kHello, 7 to kYue, 11 to kJa,
    // 12 to kKo, 13 to kNoSpeech, 14 to kWithItn and 15 to kWoItn.
    bool steered = false;
    std::map<std::string, ggml_type> types;              // per-tensor type
    std::map<std::string, std::vector<int64_t>> shapes;  // per-tensor shape
    std::set<std::string> skip;                          // tensors left out
};

// The published small model's sizes (50 + 20 blocks, d_model 512, 25055
// tokens) with random F16 weights.
Plan real_plan();

void build(GgufBuilder & b, const Plan & plan);

}  // namespace modelwriter::sensevoice
