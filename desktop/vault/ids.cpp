#include "vault/ids.h"

#include <algorithm>
#include <iterator>

#include "vault/text.h"

namespace vault {

namespace {

struct Range {
    char32_t lo, hi;
};

constexpr Range kIdChars[] = {
#include "vault/unicode/id_chars.inc"
};

constexpr Range kIdMarks[] = {
#include "vault/unicode/id_marks.inc"
};

template <size_t N>
bool in(const Range (&table)[N], char32_t c) {
    auto it = std::upper_bound(std::begin(table), std::end(table), c,
                               [](char32_t v, const Range & r) { return v < r.lo; });
    if (it == std::begin(table)) return false;
    --it;
    return c <= it->hi;
}

bool separator(char32_t c) { return c == U'-' || c == U'.' || c == U'_'; }

}  // namespace

bool id_char(char32_t c) { return separator(c) || in(kIdChars, c); }

bool id_mark(char32_t c) { return in(kIdMarks, c); }

bool safe(std::string_view id) {
    if (id.empty() || id.find("..") != std::string_view::npos || !utf8_valid(id)) return false;
    // A sync client or file system that stores names decomposed turns "é"
    // into "e" and a combining acute: the mark is part of its letter.
    bool after_letter = false;
    for (char32_t c : utf8_decode(id)) {
        if (id_char(c)) {
            after_letter = !separator(c);
        } else if (!after_letter || !id_mark(c)) {
            return false;
        }
    }
    return true;
}

std::string id_key(std::string_view id) { return composed(id); }

bool session_safe(std::string_view id) {
    constexpr std::string_view kRefine = ".refine";
    return safe(id) && !id.ends_with(kRefine);
}

}  // namespace vault
