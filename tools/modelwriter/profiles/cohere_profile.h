// Cohere model files: the shared encoder, the "stt.cohere.*" keys, a decoder
// whose head is tied to the token embedding, and a vocabulary that holds the
// ten prompt pieces. Tests build tiny files from a Plan with chosen weights
// (for example a head bias that forces one token); the registered profiles
// write random ones, tiny or at the published geometry.
#pragma once

#include <string>

#include "profiles/aed_common.h"

namespace modelwriter::cohere {

// Ids of the tiny vocabulary.
enum TinyId : int32_t {
    kUnk = 0,
    kEnd = 1,           // "<|endoftext|>", the end of a transcript
    kStartOfTranscript = 2,
    kWordMark = 3,      // "▁"
    kStartOfContext = 4,
    kEmotion = 5,       // "<|emo:undefined|>"
    kEn = 6,
    kDe = 7,
    kPnc = 8,
    kNoItn = 9,
    kNoTimestamp = 10,
    kNoDiarize = 11,
    kHello = 12,        // "▁hello"
    kWorld = 13,        // "▁world"
    kTinyVocab = 20,
};

// The tiny plan: 2 encoder and 2 decoder layers of width 16, 128 decoder
// positions, the tiny vocabulary.
aed::Plan tiny_plan();

// The published geometry: 48 encoder layers of width 1280 (8 heads,
// feed-forward 5120, kernel 9, 256 subsampling channels), 8 decoder layers of
// width 1024 (8 heads, feed-forward 4096, 1024 positions, ReLU), 16,384
// pieces; random weights at the fan-in scale. The end token's head bias is
// -30, so that decoding runs to the budget (for speed measurements).
aed::Plan real_size_plan(ggml_type matrix_type);

void build(GgufBuilder & b, const aed::Plan & plan);

}  // namespace modelwriter::cohere
