// The byte-level BPE vocabulary of the small audio-language model files
// (qwen3_asr, canary_qwen): the 256 byte pieces as ids 0..255, merges that
// make "language" and " English" single pieces, the chat and audio special
// pieces, and filler pieces up to the requested size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modelwriter.h"

namespace modelwriter::qwen_vocab {

inline constexpr int32_t kLanguage = 262;  // "language"
inline constexpr int32_t kEnglish = 269;   // " English"
inline constexpr int32_t kEndOfText = 270;
inline constexpr int32_t kImStart = 271;
inline constexpr int32_t kImEnd = 272;
inline constexpr int32_t kAudioStart = 273;
inline constexpr int32_t kAudioEnd = 274;
inline constexpr int32_t kAudioPad = 275;
inline constexpr int32_t kAsrText = 276;
inline constexpr int32_t kSystem = 277;
inline constexpr int32_t kUser = 278;
inline constexpr int32_t kAssistant = 279;
inline constexpr uint32_t kTinySize = 280;

// Id of the piece of one byte (a byte's id is its value).
inline int32_t byte_id(unsigned char c) { return c; }

// The byte-level text of one byte (printable bytes stand for themselves).
std::string byte_piece(unsigned char c);

// One chain of merges: `first`, then each letter of `rest` merged onto what
// came before ("l a", "la n", ...), every merge making a piece.
struct MergeChain {
    std::string first, rest;
};

// The pieces and merges of a small byte-level vocabulary: the 256 byte
// pieces as ids 0..255, the pieces of each chain, the `specials`, then
// fillers "<filler_<id>>" up to `size` pieces.
void byte_level_vocabulary(uint32_t size, const std::vector<MergeChain> & chains,
                           const std::vector<std::string> & specials, std::vector<std::string> & pieces,
                           std::vector<std::string> & merges);

// The pieces of a vocabulary of `size` (at least kTinySize) and its merges.
std::vector<std::string> pieces(uint32_t size);
std::vector<std::string> merges();

// Writes the "tokenizer.ggml.*" keys: "gpt2" with the "qwen2" pre-tokenizer,
// `size` pieces (at least kTinySize), the merges, control types for the
// special pieces, bos <|endoftext|> and the given eos.
void write_tokenizer(GgufBuilder & b, uint32_t size, int32_t eos);

// The "tokenizer.ggml.*" keys that every byte-level vocabulary of these
// files writes: "gpt2" with the "qwen2" pre-tokenizer, `pieces` (of control
// type from `control_first` to `control_last`, normal otherwise), `merges`,
// then the bos and eos ids.
struct ByteBpeKeys {
    const std::vector<std::string> & pieces;
    const std::vector<std::string> & merges;
    int32_t control_first = 0, control_last = -1, bos = 0, eos = 0;
};

void write_byte_bpe_keys(GgufBuilder & b, const ByteBpeKeys & k);

}  // namespace modelwriter::qwen_vocab
