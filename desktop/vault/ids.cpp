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

}  // namespace

bool id_char(char32_t c) {
    if (c == U'-' || c == U'.' || c == U'_') return true;
    auto it = std::upper_bound(std::begin(kIdChars), std::end(kIdChars), c,
                               [](char32_t v, const Range & r) { return v < r.lo; });
    if (it == std::begin(kIdChars)) return false;
    --it;
    return c <= it->hi;
}

bool safe(std::string_view id) {
    if (id.empty() || id.find("..") != std::string_view::npos || !utf8_valid(id)) return false;
    for (char32_t c : utf8_decode(id)) {
        if (!id_char(c)) return false;
    }
    return true;
}

bool session_safe(std::string_view id) {
    constexpr std::string_view kRefine = ".refine";
    return safe(id) && !id.ends_with(kRefine);
}

}  // namespace vault
