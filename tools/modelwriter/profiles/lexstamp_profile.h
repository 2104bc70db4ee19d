// Word-timing model files (general.architecture "cohere-transcribe-v2",
// keys under "cohere_transcribe_v2."): a conformer encoder with CTC and
// word-boundary heads, a transformer decoder, a BPE vocabulary with its
// merges, the CTC piece list and the normalisation tables.
//
// Tests build tiny files from a Plan with random or chosen weights. A plan
// with a `script` builds a decoder that speaks that script whatever the
// audio: each script token's embedding is a one-hot direction, and the last
// layer's feed-forward block maps the current token's direction to the next
// script token's (the prompt's mode token to the first word, the last word
// to the end token), so every decoding path has one clear argmax per step.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"
#include "modelwriter.h"

namespace modelwriter::lexstamp {

struct Plan {
    // Encoder.
    int32_t enc_layers = 2, enc_d = 16, enc_heads = 2, enc_ffn = 32, conv_kernel = 3, sub_channels = 4;
    int32_t n_mels = 32;
    bool enc_fused_ffn = false, enc_fused_qkv = false;
    // Decoder.
    int32_t dec_layers = 2, dec_d = 32, dec_heads = 4, dec_kv_heads = 2, head_dim = 8, dec_ffn = 48;
    int32_t cross_heads = 0;  // 0: dec_heads
    int32_t max_ctx = 160, max_length = 160;
    bool dec_fused_qkv = false, dec_fused_ffn = false;
    float rope_theta = 10000.0f;
    // Heads.
    int32_t ctc_layer = 0, wb_layer = 1, wb_hidden = 8, wb_sub = 8, wb_mel_kernel = 3;
    std::vector<int32_t> wb_dilations = {1, 2};
    // Audio.
    int32_t max_clip_s = 35, overlap_chunk_s = 5;
    // Text: every word becomes one token ("▁" + word) reached by merges from
    // its letters; letters, digits and byte tokens are always present.
    std::vector<std::string> words = {"hello", "world", "good", "morning", "team", "alpha", "beta"};
    std::vector<std::string> languages = {"en", "de", "ja", "zh"};
    std::vector<std::string> modes = {"clean", "verbatim"};
    std::vector<std::string> extra_pieces;  // more ordinary tokens (no merges)
    int32_t filler_tokens = 0;              // random ordinary tokens to pad the vocabulary
    bool ctc_vocab = true;
    // Decoder output, whatever the audio (words of `words`, or byte tokens
    // such as "<0x09>"); empty: random weights.
    std::vector<std::string> script;

    ggml_type matrix_type = GGML_TYPE_F32;
    bool fan_in_scale = false;
    bool write_hparams = true;  // false: the file relies on the built-in defaults

    std::map<std::string, std::vector<float>> values;
    std::map<std::string, ggml_type> types;
    std::map<std::string, std::vector<int64_t>> shapes;
    std::set<std::string> skip;
    std::set<std::string> drop_keys;  // metadata keys left out
};

struct Vocab {
    std::vector<std::string> tokens;
    std::vector<int32_t> types;  // 1 normal, 3 control, 6 byte
    std::vector<std::string> merges;
    std::vector<std::string> ctc;  // the CTC piece list (blank = its size)
};

inline constexpr int32_t kEos = 3;
inline constexpr int32_t kBos = 4;

Vocab vocab_of(const Plan & plan);
void build(GgufBuilder & b, const Plan & plan);

// The real-size file of the benchmarks: the built-in default dimensions (24
// encoder blocks of width 768, 4 decoder layers of width 1024, 16,384
// tokens, 128 mel bands) with a script of `script_words` distinct words.
Plan real_size_plan(ggml_type matrix_type, int32_t script_words);

}  // namespace modelwriter::lexstamp
