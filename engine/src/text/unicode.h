// What the tokenizer needs of Unicode: UTF-8 coding of code points, a
// category-flag lookup, the byte map of byte-level vocabularies and the
// pre-tokenizers that split a text into words before byte-pair merging.
//
// Strings are UTF-8 byte strings. The decoder is lenient about overlong forms
// and surrogates but throws std::invalid_argument on a truncated sequence or a
// bad lead or continuation byte; the pre-tokenizers let that pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace transcribe::unicode {

// Category flags: exactly one of the low eight bits is set for every code point
// up to U+10FFFF; FLAG_WHITESPACE is added for the White_Space code points.
// Code points above U+10FFFF have no flags.
inline constexpr uint16_t FLAG_UNDEFINED = 0x0001;    // Cn
inline constexpr uint16_t FLAG_NUMBER = 0x0002;       // Nd Nl No
inline constexpr uint16_t FLAG_LETTER = 0x0004;       // Lu Ll Lt Lm Lo
inline constexpr uint16_t FLAG_SEPARATOR = 0x0008;    // Zs Zl Zp
inline constexpr uint16_t FLAG_MARK = 0x0010;         // Mn Mc Me
inline constexpr uint16_t FLAG_PUNCTUATION = 0x0020;  // Pc Pd Ps Pe Pi Pf Po
inline constexpr uint16_t FLAG_SYMBOL = 0x0040;       // Sm Sc Sk So
inline constexpr uint16_t FLAG_CONTROL = 0x0080;      // Cc Cf Cs Co
inline constexpr uint16_t FLAG_WHITESPACE = 0x0100;

// Length that a lead byte announces, from its top four bits; a continuation
// byte counts as 1.
size_t len_utf8(uint8_t byte);

// UTF-8 bytes of a code point (surrogates included); throws
// std::invalid_argument above U+10FFFF.
std::string cpt_to_utf8(uint32_t cpt);

// Decodes the character at `offset` and advances `offset` past it.
uint32_t cpt_from_utf8(const std::string & text, size_t & offset);

// Every code point of the text; the first decoding error passes to the caller.
std::vector<uint32_t> cpts_from_utf8(const std::string & text);

uint16_t flags_from_cpt(uint32_t cpt);

// Byte map of byte-level vocabularies: the text that stands for a byte, and
// back. unicode_to_byte gives -1 for anything that is not exactly one mapped
// character.
const std::string & byte_to_unicode(uint8_t byte);
int unicode_to_byte(const std::string & text);

// Pre-tokenizers named by model files. Each returns the words of the text with
// every byte replaced by its byte-map text; an empty text gives no words.
std::vector<std::string> pretokenize_qwen2(const std::string & text);
std::vector<std::string> pretokenize_granite(const std::string & text);
std::vector<std::string> pretokenize_tekken(const std::string & text);
std::vector<std::string> pretokenize_gpt2(const std::string & text);
// Splits like pretokenize_gpt2 and returns the words' own bytes.
std::vector<std::string> pretokenize_gpt2_raw_bytes(const std::string & text);

}  // namespace transcribe::unicode
