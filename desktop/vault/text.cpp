#include "vault/text.h"

#include <glib.h>

namespace vault {

namespace {

// Decodes one sequence at text[i]; answers the code point and its length,
// or length 0 when the bytes there are not a valid sequence.
std::pair<char32_t, size_t> decode_one(std::string_view text, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    const size_t left = text.size() - i;
    if (c < 0x80) return {c, 1};
    auto cont = [&](size_t k) { return k < text.size() && (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF && left >= 2 && cont(i + 1)) {
        return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2};
    }
    if (c >= 0xE0 && c <= 0xEF && left >= 3 && cont(i + 1) && cont(i + 2)) {
        char32_t cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
        return {cp, 3};
    }
    if (c >= 0xF0 && c <= 0xF4 && left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
        char32_t cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                      (b(i + 3) & 0x3F);
        if (cp < 0x10000 || cp > 0x10FFFF) return {0, 0};
        return {cp, 4};
    }
    return {0, 0};
}

}  // namespace

std::u32string utf8_decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto [cp, n] = decode_one(text, i);
        if (n == 0) {
            out.push_back(U'\uFFFD');
            i += 1;
        } else {
            out.push_back(cp);
            i += n;
        }
    }
    return out;
}

std::string utf8_encode(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

bool utf8_valid(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        size_t n = decode_one(text, i).second;
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    return utf8_valid(text) ? std::string(text) : utf8_encode(utf8_decode(text));
}

bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::u32string trim_white(std::u32string_view text) {
    size_t a = 0, b = text.size();
    while (a < b && is_white(text[a])) ++a;
    while (b > a && is_white(text[b - 1])) --b;
    return std::u32string(text.substr(a, b - a));
}

std::string trim_white(std::string_view text) {
    // Work on code points only at the ends so invalid bytes in the middle
    // stay as they are.
    size_t a = 0, b = text.size();
    while (a < b) {
        auto [cp, n] = decode_one(text, a);
        if (n == 0 || !is_white(cp)) break;
        a += n;
    }
    while (b > a) {
        size_t k = b - 1;
        while (k > a && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
        auto [cp, n] = decode_one(text, k);
        if (n == 0 || k + n != b || !is_white(cp)) break;
        b = k;
    }
    return std::string(text.substr(a, b - a));
}

std::vector<std::u32string> split_white(std::u32string_view text) {
    std::vector<std::u32string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_white(text[i])) ++i;
        size_t j = i;
        while (j < text.size() && !is_white(text[j])) ++j;
        if (j > i) out.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

std::vector<std::string> split_white(std::string_view text) {
    std::vector<std::string> out;
    for (auto & piece : split_white(std::u32string_view(utf8_decode(text)))) {
        out.push_back(utf8_encode(piece));
    }
    return out;
}

std::u32string folded(std::u32string_view text) {
    std::u32string out(text);
    for (char32_t & c : out) c = static_cast<char32_t>(g_unichar_tolower(static_cast<gunichar>(c)));
    return out;
}

std::u32string folded(std::string_view text) { return folded(std::u32string_view(utf8_decode(text))); }

}  // namespace vault
