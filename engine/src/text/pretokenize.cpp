// Pre-tokenizers: each splits a text into words the way its model's
// regular expression would, by hand, over code points and category flags.
// The patterns are quoted above each splitter; the procedures are what the
// vocabularies were trained with, including where they part from the regex.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "text/unicode.h"

namespace transcribe::unicode {

namespace {

constexpr uint16_t L = FLAG_LETTER;
constexpr uint16_t N = FLAG_NUMBER;
constexpr uint16_t WS = FLAG_WHITESPACE;
constexpr uint32_t k_none = 0xFFFFFFFFu;  // past the end; never a decoded code point

// The code points of a text with their flags and the byte offset of each.
struct Cpts {
    std::vector<uint32_t> cpt;
    std::vector<uint16_t> flags;
    std::vector<size_t> byte_at;  // one more entry than cpt: the text's size
    size_t n = 0;

    explicit Cpts(const std::string & text) {
        cpt.reserve(text.size());
        byte_at.reserve(text.size() + 1);
        size_t offset = 0;
        while (offset < text.size()) {
            byte_at.push_back(offset);
            cpt.push_back(cpt_from_utf8(text, offset));
        }
        byte_at.push_back(text.size());
        n = cpt.size();
        flags.resize(n);
        for (size_t i = 0; i < n; ++i) flags[i] = flags_from_cpt(cpt[i]);
    }

    uint32_t c(size_t i) const { return i < n ? cpt[i] : k_none; }
    uint16_t f(size_t i) const { return i < n ? flags[i] : 0; }
    bool is(size_t i, uint16_t mask) const { return (f(i) & mask) != 0; }
    bool is_newline(size_t i) const { return c(i) == '\r' || c(i) == '\n'; }
    // Some category, but no letter, number or whitespace.
    bool is_other(size_t i) const { return f(i) != 0 && !is(i, L | N | WS); }
    bool is_none_lnw(size_t i) const { return i < n && !is(i, L | N | WS); }

    size_t run(size_t i, uint16_t mask) const {
        while (i < n && is(i, mask)) ++i;
        return i;
    }
    size_t run_other(size_t i) const {
        while (i < n && is_other(i)) ++i;
        return i;
    }
};

uint32_t ascii_lower(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// 's 't 're 've 'm 'll 'd at i; 0 when none. `fold` matches ASCII letters of
// either case.
size_t contraction(const Cpts & t, size_t i, bool fold) {
    if (t.c(i) != '\'' || i + 1 >= t.n) return 0;
    auto at = [&](size_t k) { return fold ? ascii_lower(t.c(k)) : t.c(k); };
    const uint32_t a = at(i + 1);
    if (a == 'd' || a == 'm' || a == 's' || a == 't') return i + 2;
    if (i + 2 < t.n) {
        const uint32_t b = at(i + 2);
        if (((a == 'r' || a == 'v') && b == 'e') || (a == 'l' && b == 'l')) return i + 3;
    }
    return 0;
}

// `\s*[\r\n]+|\s+(?!\S)|\s+` at j.
size_t whitespace_rules(const Cpts & t, size_t j) {
    if (!t.is(j, WS)) return j + 1;
    size_t k = j;
    size_t after_newline = 0;
    while (k < t.n && t.is(k, WS)) {
        if (t.is_newline(k)) after_newline = k + 1;
        ++k;
    }
    if (after_newline != 0) return after_newline;
    if (k == t.n) return k;
    return (k - j >= 2) ? k - 1 : k;
}

// qwen2:   (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}|
//          ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
// granite: the same with \p{N}{1,3} and without [\r\n]* after punctuation.
std::vector<size_t> qwen2_split_offsets(const Cpts & t, bool granite) {
    std::vector<size_t> ends;
    for (size_t j = 0; j < t.n;) {
        const uint32_t c = t.c(j);
        size_t end = 0;
        if (!t.is_newline(j)) {
            end = contraction(t, j, true);
            if (end == 0 && !t.is(j, N)) {
                if (t.is(j, L)) {
                    end = t.run(j, L);
                } else if (t.is(j + 1, L)) {
                    end = t.run(j + 1, L);
                }
            }
        }
        if (end == 0 && t.is(j, N)) {
            end = j + 1;
            if (granite) {
                while (end < t.n && end - j < 3 && t.is(end, N)) ++end;
            }
        }
        if (end == 0) {
            const bool space_lead = c == ' ' && t.is_other(j + 1);
            if (space_lead || t.is_other(j)) {
                end = t.run_other(space_lead ? j + 1 : j);
                if (!granite) {
                    while (t.is_newline(end)) ++end;
                }
            }
        }
        if (end == 0) end = whitespace_rules(t, j);
        ends.push_back(end);
        j = end;
    }
    return ends;
}

// tekken: [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|
//         [^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|
//         \p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+
// The flags carry no letter case: only ASCII letters have one here.
struct Tekken {
    const Cpts & t;

    bool upper(size_t i) const {
        const uint32_t c = t.c(i);
        return t.is(i, FLAG_MARK) || (t.is(i, L) && !(c >= 'a' && c <= 'z'));
    }
    bool lower(size_t i) const {
        const uint32_t c = t.c(i);
        return t.is(i, FLAG_MARK) || (t.is(i, L) && !(c >= 'A' && c <= 'Z'));
    }
    size_t upper_run(size_t i) const {
        while (i < t.n && upper(i)) ++i;
        return i;
    }
    size_t lower_run(size_t i) const {
        while (i < t.n && lower(i)) ++i;
        return i;
    }

    // [upper]*[lower]+ from s; 0 when it fails.
    size_t upper_then_lower(size_t s) const {
        const size_t u = upper_run(s);
        if (u < t.n && lower(u)) return lower_run(u);
        for (size_t k = u; k > s; --k) {
            if (lower(k - 1)) return k;
        }
        return 0;
    }
    // [upper]+[lower]* from s; 0 when it fails.
    size_t upper_lower_star(size_t s) const {
        if (s >= t.n || !upper(s)) return 0;
        return lower_run(upper_run(s));
    }

    std::vector<size_t> split() const {
        std::vector<size_t> ends;
        for (size_t j = 0; j < t.n;) {
            size_t end = 0;
            const bool lead = !t.is_newline(j) && !t.is(j, L | N);
            if (lead) end = upper_then_lower(j + 1);
            if (end == 0) end = upper_then_lower(j);
            if (end == 0 && lead) end = upper_lower_star(j + 1);
            if (end == 0) end = upper_lower_star(j);
            if (end == 0 && t.is(j, N)) end = j + 1;
            if (end == 0) {
                const size_t s = (t.c(j) == ' ' && t.is_none_lnw(j + 1)) ? j + 1 : j;
                if (t.is_none_lnw(s)) {
                    end = s;
                    while (t.is_none_lnw(end)) ++end;
                    while (t.is_newline(end) || t.c(end) == '/') ++end;
                }
            }
            if (end == 0) end = whitespace_rules(t, j);
            ends.push_back(end);
            j = end;
        }
        return ends;
    }
};

std::vector<size_t> tekken_split_offsets(const Cpts & t) { return Tekken{t}.split(); }

// gpt2: 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
// Unlike the regex, k >= 2 whitespace before a non-whitespace code point give
// k - 1 words of one code point each.
std::vector<size_t> gpt2_split_offsets(const Cpts & t) {
    std::vector<size_t> ends;
    size_t ws_end = 0;  // end of the whitespace run last scanned; keeps long runs linear
    for (size_t i = 0; i < t.n;) {
        size_t end = contraction(t, i, false);
        if (end == 0) {
            const size_t f = t.c(i) == ' ' ? i + 1 : i;
            if (f < t.n) {
                if (t.is(f, L)) {
                    end = t.run(f, L);
                } else if (t.is(f, N)) {
                    end = t.run(f, N);
                } else if (t.is_other(f)) {
                    end = t.run_other(f);
                }
            }
        }
        if (end == 0) {
            end = i + 1;
            if (t.is(i, WS)) {
                if (i >= ws_end) ws_end = t.run(i, WS);
                if (ws_end == t.n) end = t.n;
            }
        }
        ends.push_back(end);
        i = end;
    }
    return ends;
}

// Words with every byte of every code point replaced by its byte-map text.
std::vector<std::string> byte_level_words(const Cpts & t, const std::vector<size_t> & ends) {
    std::vector<std::string> words;
    words.reserve(ends.size());
    size_t start = 0;
    for (size_t end : ends) {
        std::string word;
        word.reserve((end - start) * 4);
        for (size_t i = start; i < end; ++i) {
            for (char b : cpt_to_utf8(t.cpt[i])) word += byte_to_unicode(static_cast<uint8_t>(b));
        }
        words.push_back(std::move(word));
        start = end;
    }
    return words;
}

}  // namespace

std::vector<std::string> pretokenize_qwen2(const std::string & text) {
    const Cpts t(text);
    return byte_level_words(t, qwen2_split_offsets(t, false));
}

std::vector<std::string> pretokenize_granite(const std::string & text) {
    const Cpts t(text);
    return byte_level_words(t, qwen2_split_offsets(t, true));
}

std::vector<std::string> pretokenize_tekken(const std::string & text) {
    const Cpts t(text);
    return byte_level_words(t, tekken_split_offsets(t));
}

std::vector<std::string> pretokenize_gpt2(const std::string & text) {
    const Cpts t(text);
    return byte_level_words(t, gpt2_split_offsets(t));
}

std::vector<std::string> pretokenize_gpt2_raw_bytes(const std::string & text) {
    const Cpts t(text);
    const std::vector<size_t> ends = gpt2_split_offsets(t);
    std::vector<std::string> words;
    words.reserve(ends.size());
    size_t start = 0;
    for (size_t end : ends) {
        words.emplace_back(text, t.byte_at[start], t.byte_at[end] - t.byte_at[start]);
        start = end;
    }
    return words;
}

}  // namespace transcribe::unicode
