// UTF-8 text helpers shared by the desktop modules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Unicode White_Space property.
bool is_white_space(char32_t c);

// True when the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD
// (one replacement per maximal ill-formed subpart).
std::string lossy_utf8(std::string_view bytes);

// Removes Unicode White_Space at both ends of well-formed UTF-8 text.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-casing of well-formed UTF-8 text.
std::string lower_unicode(std::string_view text);

// The first n Unicode scalar values of well-formed UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n);

// Decodes one scalar value at text[i] of well-formed UTF-8 text and moves i
// past it.
char32_t next_char(std::string_view text, std::size_t & i);

// The number of Unicode scalar values in well-formed UTF-8 text.
std::size_t char_count(std::string_view text);

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string & out, char32_t c);

// The items one after another, `separator` between each two.
std::string joined(const std::vector<std::string> & items, std::string_view separator);

}  // namespace platform
