/*
 * Works on text in two forms: UTF-8 bytes, and code points, where one element is one character
 * position. The UTF-8 overloads that split and fold go through utf8_decode and the code point
 * versions, so invalid input is repaired on the way. Normalization repairs nothing and hands such
 * input back. No state is kept between calls.
 */
#include "vault/text.h"

#include <glib.h>

#include "platform/text.h"

namespace vault {

std::u32string utf8_decode(std::string_view text) {
    // Repairs first and starts again, since next_char below is meant to step through valid text
    // only.
    if (!platform::valid_utf8(text)) return utf8_decode(platform::lossy_utf8(text));
    std::u32string out;
    // The byte count is an upper bound: each code point takes at least one byte.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) out.push_back(platform::next_char(text, i));
    return out;
}

std::string utf8_encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) platform::append_utf8(out, c);
    return out;
}

bool utf8_valid(std::string_view text) { return platform::valid_utf8(text); }

std::string utf8_lossy(std::string_view text) {
    return platform::valid_utf8(text) ? std::string(text) : platform::lossy_utf8(text);
}

bool is_white(char32_t c) { return platform::is_white_space(c); }

std::u32string trim_white(std::u32string_view text) {
    // For text that is all white, a reaches b, the second loop does not run and the result is
    // empty.
    size_t a = 0, b = text.size();
    while (a < b && is_white(text[a])) ++a;
    while (b > a && is_white(text[b - 1])) --b;
    return std::u32string(text.substr(a, b - a));
}

std::string trim_white(std::string_view text) {
    if (platform::valid_utf8(text)) return std::string(platform::trim_white_space(text));
    return std::string(platform::trim_white_space(platform::lossy_utf8(text)));
}

std::vector<std::u32string> split_white(std::u32string_view text) {
    std::vector<std::u32string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_white(text[i])) ++i;
        size_t j = i;
        while (j < text.size() && !is_white(text[j])) ++j;
        // White space at the end leaves j equal to i, so no empty piece is added: " a  b " gives
        // "a" from 1 to 2 and "b" from 4 to 5.
        if (j > i) out.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

std::vector<std::string> split_white(std::string_view text) {
    std::vector<std::string> out;
    for (auto & piece : split_white(std::u32string_view(utf8_decode(text)))) out.push_back(utf8_encode(piece));
    return out;
}

std::u32string folded(std::u32string_view text) {
    std::u32string out(text);
    for (char32_t & c : out) c = static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c)));
    return out;
}

std::u32string folded(std::string_view text) { return folded(std::u32string_view(utf8_decode(text))); }

namespace {

std::string normalized(std::string_view text, GNormalizeMode mode) {
    gchar * n = g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), mode);
    // GLib returns null for text that is not valid UTF-8.
    if (n == nullptr) return std::string(text);
    std::string out(n);
    g_free(n);
    return out;
}

}  // namespace

std::string composed(std::string_view text) { return normalized(text, G_NORMALIZE_NFC); }

std::string decomposed(std::string_view text) { return normalized(text, G_NORMALIZE_NFD); }

}  // namespace vault
