// Canary model files: the shared encoder, the "stt.canary.*" keys with the
// special-token and language ids, an optional map into the decoder's width,
// an untied head, and a vocabulary with the prompt's control tokens and a
// per-language range of word pieces. Tests build tiny files from a Spec with
// chosen weights; the registered profiles write random ones, tiny or at the
// published geometry.
#pragma once

#include <string>
#include <vector>

#include "profiles/aed_common.h"

namespace modelwriter::canary {

// Ids of the tiny vocabulary.
enum TinyId : int32_t {
    kUnk = 0,
    kEnd = 1,  // "<|endoftext|>"
    kStartOfTranscript = 2,
    kPad = 3,
    kStartOfContext = 4,
    kEmotion = 5,  // "<|emo:undefined|>"
    kEn = 6,
    kDe = 7,
    kFr = 8,
    kTranscribe = 9,
    kTranslate = 10,
    kPnc = 11,
    kNoPnc = 12,
    kItn = 13,
    kNoItn = 14,
    kTimestamp = 15,
    kNoTimestamp = 16,
    kDiarize = 17,
    kNoDiarize = 18,
    kWordMark = 19,    // "▁"
    kEnFirst = 20,     // English pieces: "▁a", "a", "▁b", "b", "▁hello", "▁world"
    kEnHello = 24,
    kDeFirst = 26,     // German pieces: "▁a", "a", "▁hallo", "▁welt"
    kTinyVocab = 30,
};

struct Spec {
    aed::Plan plan;
    std::string prompt_format = "canary2";
    bool single_sp = false;
    bool tokenizer_table = true;  // per-language ranges for en and de (without single_sp)
    bool projection = false;      // "enc.proj.*" from the encoder's width into the decoder's
    std::vector<std::string> languages = {"en", "de", "fr"};  // general.languages, each with a language id
    std::vector<std::string> pairs;                         // stt.translation.pairs (none: key left out)
};

// 2 encoder and 2 decoder layers of width 16, 128 decoder positions.
Spec tiny_spec();

// The published geometry: 32 encoder layers of width 1024 (8 heads,
// feed-forward 4096, kernel 9, 256 subsampling channels), 8 decoder layers of
// width 1024 (8 heads, feed-forward 4096, 1024 positions, ReLU), 16,384
// pieces of one tokenizer, canary2 prompts; random weights at the fan-in
// scale, the end token's head bias at -30 (decoding runs to the budget).
Spec real_size_spec(ggml_type matrix_type);

void build(GgufBuilder & b, const Spec & spec);

}  // namespace modelwriter::canary
