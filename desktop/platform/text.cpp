/*
 * Validates, repairs, decodes, trims and builds UTF-8 held in byte strings. Two decoders do the
 * reading: a strict one that tests the bounds of every byte and serves validation and repair, and
 * a quick one that only masks bits and serves counting, trimming and cutting. The quick one
 * expects well-formed text, so bytes of unknown origin need validation or repair first. No state
 * is kept between calls.
 */
#include "platform/text.h"

#include <glib.h>

namespace platform {

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // U+200B, the zero-width space, lies just past this range and does not count as white
            // space.
            return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// Length of the well-formed sequence starting at s[i], or 0 when the bytes
// there are ill-formed; `bad` then holds the length of the maximal
// ill-formed subpart (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t & bad) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        // Four lead bytes narrow the range of the second byte: E0 and F0 raise its lower bound to
        // shut out overlong forms, ED cuts the upper bound to shut out surrogates, and F4 cuts it
        // to stop at U+10FFFF.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) return 0;
        const unsigned char t = b(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (t < l || t > h) return 0;
        // Counts the bytes accepted so far. For E2 82 41 the third byte fails with bad at 2, so
        // lossy_utf8 writes one replacement and resumes at 41.
        bad = k + 1;
    }
    return need;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        const std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0, bad = 0;
    while (i < bytes.size()) {
        const std::size_t n = sequence_at(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// The caller must ensure i < s.size(). For E2 82 AC the masks give 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t next_char(std::string_view s, std::size_t & i) {
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[k])); };
    const char32_t c = b(i);
    if (c < 0x80) { i += 1; return c; }
    if (c < 0xE0 && i + 1 < s.size()) { char32_t r = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F); i += 2; return r; }
    if (c < 0xF0 && i + 2 < s.size()) {
        char32_t r = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
        i += 3;
        return r;
    }
    if (i + 3 < s.size()) {
        char32_t r = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
        i += 4;
        return r;
    }
    i = s.size();  // truncated input: stop
    return 0xFFFD;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0, i = 0;
    while (i < text.size()) {
        next_char(text, i);
        ++n;
    }
    return n;
}

void append_utf8(std::string & out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Returns a view into the caller's bytes, which must outlive it. Text that is all white space
// gives an empty view.
std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t j = start;
        if (!is_white_space(next_char(text, j))) break;
        start = j;
    }
    std::size_t end = start;  // one past the last non-space character
    std::size_t i = start;
    while (i < text.size()) {
        const char32_t c = next_char(text, i);
        // Moves only past a non-space, so inner blanks are kept and trailing ones fall outside: "
        // a b " ends with start 1 and end 4.
        if (!is_white_space(c)) end = i;
    }
    return text.substr(start, end - start);
}

std::string lower_unicode(std::string_view text) {
    // The length is passed because a view need not end in a NUL.
    gchar * low = g_utf8_strdown(text.data(), static_cast<gssize>(text.size()));
    std::string out = low ? low : "";
    g_free(low);
    return out;
}

std::string first_chars(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < text.size(); ++k) next_char(text, i);
    return std::string(text.substr(0, i));
}

std::string joined(const std::vector<std::string> & items, std::string_view separator) {
    std::string out;
    for (const auto & s : items) {
        if (!out.empty()) out += separator;
        out += s;
    }
    return out;
}

}  // namespace platform
