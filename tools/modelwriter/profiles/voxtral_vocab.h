// The byte-level vocabulary of the small voxtral and voxtral_realtime model
// files: the 256 byte pieces as ids 0..255, merges that make "lang" one
// piece, the control pieces of the prompts, and filler pieces up to the
// requested size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modelwriter.h"

namespace modelwriter::voxtral_vocab {

inline constexpr int32_t kLang = 258;  // "lang"
inline constexpr int32_t kBos = 259;   // "<s>"
inline constexpr int32_t kEos = 260;   // "</s>"
inline constexpr int32_t kInst = 261;
inline constexpr int32_t kInstEnd = 262;
inline constexpr int32_t kBeginAudio = 263;
inline constexpr int32_t kTranscribe = 264;
inline constexpr int32_t kAudio = 265;
inline constexpr int32_t kStreamingPad = 266;
inline constexpr uint32_t kTinySize = 272;

// The pieces of a vocabulary of `size` (at least kTinySize).
std::vector<std::string> pieces(uint32_t size);

// Writes the "tokenizer.ggml.*" keys: "gpt2" with the "qwen2"
// pre-tokenizer, `size` pieces, the merges, control types for every piece
// from kBos on, and the bos and eos ids. `skip` leaves that control piece
// out (renamed to a filler), for load-refusal tests.
void write_tokenizer(GgufBuilder & b, uint32_t size, const std::string & skip = "");

}  // namespace modelwriter::voxtral_vocab
