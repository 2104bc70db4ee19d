// Preparation of transcript text for the CTC alignment: lenient UTF-8
// decoding, normalisation with the model's NFKC and case-fold tables and the
// Unicode 14.0 classes, and BPE encoding into the model's subword pieces.
// Every function is pure (reads only its arguments) and never fails.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// The model's text tables (filled by the model loader).
struct cohere_v2_text_tables {
    std::unordered_map<uint32_t, std::string> nfkc;      // code point -> replacement
    std::unordered_map<uint32_t, std::string> casefold;  // code point -> replacement
    std::vector<std::string> tokens;                      // id -> piece text
    std::unordered_map<std::string, int32_t> token_map;   // piece text -> id (control tokens left out)
    std::unordered_map<std::string, int32_t> merges;      // "left right" -> rank
};

// Lenient decoding: a lead below 0xC0 is a code point of its own value;
// 0xC0-0xDF, 0xE0-0xEF and 0xF0 and above start 2, 3 and 4 bytes, falling
// back to fewer when the text ends early; continuation bytes are not checked.
std::vector<uint32_t> cohere_v2_utf8_codepoints(const std::string & text);

// Normalised text: NFKC replacements, whitespace folded to single spaces
// (or removed with spaces off), controls and punctuation dropped except a
// decimal point, case folding, trailing spaces removed.
std::string cohere_v2_normalize(const cohere_v2_text_tables & t, const std::string & text, bool spaces);

// Piece texts of "▁" + text (spaces as "▁") under the model's BPE.
std::vector<std::string> cohere_v2_pieces_of(const cohere_v2_text_tables & t, const std::string & text);

// BPE ids of a text: merges by rank from a min-heap, then pieces looked up
// in the token map, unknown pieces byte by byte as "<0xXX>" tokens.
std::vector<int32_t> bpe_encode(const std::string & text, const std::unordered_map<std::string, int32_t> & token_map,
                                const std::unordered_map<std::string, int32_t> & merges);

// Whether the text is written without spaces between words: language "zh"
// or "ja"; for "auto" (or none) when more than half of its letters are Han
// or kana.
bool cohere_v2_is_char_level(const char * language, const std::string & text);

// UTF-8 encoding of one code point (1 to 4 bytes).
void cohere_v2_append_utf8(std::string & out, uint32_t cp);
