// Text helpers of the vault: UTF-8, Unicode white space and case folding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vault {

// Code points of UTF-8 text; an invalid sequence becomes U+FFFD.
std::u32string utf8_decode(std::string_view text);
std::string utf8_encode(std::u32string_view text);
bool utf8_valid(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// Unicode White_Space.
bool is_white(char32_t c);
std::string trim_white(std::string_view text);
std::u32string trim_white(std::u32string_view text);
// Pieces between runs of white space, none of them empty.
std::vector<std::u32string> split_white(std::u32string_view text);
std::vector<std::string> split_white(std::string_view text);

// Every character replaced by the first character of its lower-case
// mapping, so positions stay the same.
std::u32string folded(std::u32string_view text);
std::u32string folded(std::string_view text);

// The composed form (NFC) of UTF-8 text; text that is not UTF-8 as it is.
std::string composed(std::string_view text);
// The decomposed form (NFD) of UTF-8 text; text that is not UTF-8 as it is.
std::string decomposed(std::string_view text);

}  // namespace vault
