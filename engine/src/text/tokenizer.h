// The vocabulary of a model: token ids to text and text to token ids.
//
// A model family fills its tokenizer from the model file's "tokenizer.ggml.*"
// keys with load(), or, for a legacy whisper file, installs a decode-only
// raw-byte vocabulary and then its special pieces. After loading every
// operation but add_special_piece is const and keeps its state local, so
// sessions may share one tokenizer across threads.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "transcribe.h"

struct gguf_context;

namespace transcribe {

enum class TokenizerKind : uint32_t {
    // "unigram" and "bpe": pieces carry U+2581 as the word mark; single bytes
    // appear as "<0xAB>" pieces.
    SENTENCEPIECE = 0,
    // "gpt2": pieces are byte-map text (text/unicode.h).
    BYTE_LEVEL = 1,
    // "char" and decode-only vocabularies: pieces are the raw bytes.
    RAW_BYTES = 2,
};

// Token types with a meaning here.
inline constexpr int32_t TOKEN_TYPE_UNKNOWN = 2;
inline constexpr int32_t TOKEN_TYPE_CONTROL = 3;

// Separates the two pieces of a key of merge_ranks.
inline constexpr char MERGE_KEY_SEPARATOR = '\x1F';

class Tokenizer {
public:
    struct DecodeOnlySpecials {
        int32_t unknown_id = -1;
        int32_t bos_id = -1;
        int32_t eos_id = -1;
        int32_t blank_id = -1;
    };

    std::string model;  // "unigram", "bpe", "gpt2" or "char"; empty when decode-only
    std::string pre;    // pre-tokenizer name; "qwen2" when the file names none
    TokenizerKind kind = TokenizerKind::SENTENCEPIECE;
    std::vector<std::string> tokens;    // piece text by id
    std::vector<float> scores;          // one per token, or empty
    std::vector<int32_t> token_types;   // one per token, or empty
    std::unordered_map<std::string, int32_t> piece_ids;    // lowest id of each piece
    std::unordered_map<std::string, int32_t> special_ids;  // from add_special_piece
    std::unordered_map<std::string, int32_t> merge_ranks;  // left, 0x1F, right -> rank
    int32_t unknown_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;

    // Reads the vocabulary: OK, INVALID_ARGUMENT for a null context, NOT_IMPLEMENTED for an unknown
    // "tokenizer.ggml.model", GGUF_LOAD_ERROR for any missing or malformed key. A failed load
    // leaves a partly filled tokenizer that must not be used.
    transcribe_status load(const gguf_context * ctx);

    // Installs pieces that are raw bytes, for decoding only: INVALID_ARGUMENT
    // for an empty list, leaving the tokenizer unchanged.
    transcribe_status load_decode_only_raw_bytes(std::vector<std::string> pieces,
                                                 const DecodeOnlySpecials & specials);

    // Piece text, or a shared empty string for an id out of range.
    const std::string & token(int32_t id) const;
    bool is_control(int32_t id) const;
    // Unknown or control type, the unknown id, or the text "<unk>".
    bool is_strippable_special(int32_t id) const;
    // Id of a piece (vocabulary first, then special pieces), or -1.
    int32_t find(const std::string & piece) const;
    void add_special_piece(const std::string & piece, int32_t id);
    // Whether encode() can work; callers ask before they encode prompt text.
    bool has_encoder() const;

    // Text of the ids; ids out of range are skipped, special ids are not.
    std::string decode(const int32_t * ids, int32_t n) const;

    // Byte-level and raw-byte vocabularies. Clears `out` first. Throws
    // std::invalid_argument on malformed UTF-8 (the engine's entry points turn
    // that into a status).
    transcribe_status encode(const std::string & text, std::vector<int32_t> & out) const;

    // SentencePiece vocabularies: normalises the text, then merges greedily
    // using only ids in [lo, hi) (hi < 0: up to the last id). Never throws on
    // malformed text.
    transcribe_status encode_sentencepiece_bpe(const std::string & text, std::vector<int32_t> & out, int32_t lo,
                                               int32_t hi, bool collapse_spaces) const;
};

// The normalisation that encode_sentencepiece_bpe applies: TAB, LF, CR, U+00A0
// and U+3000 become a space, U+2026 "...", full-width ASCII forms ASCII, the
// ligatures U+FB00..U+FB04 their letters; with `collapse_spaces` leading and
// trailing spaces go and runs of spaces become one.
std::string sentencepiece_normalize(const std::string & text, bool collapse_spaces);

}  // namespace transcribe
