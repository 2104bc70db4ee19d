// UTF-8 decoding, normalisation and the character-level test.
#include "text/text_prep.h"
#include "text/unicode14_classes.h"

using cohere_v2_text::class_of;

std::vector<uint32_t> cohere_v2_utf8_codepoints(const std::string & text) {
    std::vector<uint32_t> out;
    const auto * s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char lead = s[i];
        size_t len = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        while (len > 1 && n - i < len) --len;
        uint32_t cp;
        switch (len) {
            case 1: cp = lead; break;
            // C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
            case 2: cp = (lead & 0x1Fu) << 6 | (s[i + 1] & 0x3Fu); break;
            case 3: cp = (lead & 0x0Fu) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu); break;
            default:
                cp = (lead & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3Fu);
                break;
        }
        out.push_back(cp);
        i += len;
    }
    return out;
}

// Makes no range check: a surrogate value comes out as three bytes, and only the low 21 bits of a
// larger value survive.
void cohere_v2_append_utf8(std::string & out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | ((cp >> 18) & 0x07)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// Must be asked before kind_of, which would count a plain space as punctuation. The control range
// left out here, 0x0E to 0x1B, is the one that kind_of drops.
bool is_whitespace(uint32_t cp) {
    if ((cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F) || cp == 0x20) return true;
    return cp >= 0x7F && class_of(cp) == cohere_v2_text::kSeparator;
}

// Takes in letter numbers and other numerals as well as decimal digits of every script.
bool is_digit(uint32_t cp) {
    if (cp >= '0' && cp <= '9') return true;
    return cp >= 0x80 && class_of(cp) == cohere_v2_text::kNumber;
}

enum class Kind { Keep, Drop, Punctuation };

// ASCII symbols such as "+" count as punctuation, in line with the table, which puts the symbol
// categories into the same class. Letters, marks and numbers beyond ASCII reach the default and
// are kept.
Kind kind_of(uint32_t cp) {
    if (cp < 0x80) {
        if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9')) return Kind::Keep;
        if (cp <= 0x08 || (cp >= 0x0E && cp <= 0x1B) || cp == 0x7F) return Kind::Drop;
        return Kind::Punctuation;
    }
    switch (class_of(cp)) {
        case cohere_v2_text::kOther: return Kind::Drop;
        case cohere_v2_text::kPunctuation: return Kind::Punctuation;
        default: return Kind::Keep;
    }
}

}  // namespace

std::string cohere_v2_normalize(const cohere_v2_text_tables & t, const std::string & text, bool spaces) {
    // 1. NFKC replacements, one pass.
    std::vector<uint32_t> cps;
    // Replacements are decoded to code points so that the walk below tests them like typed text,
    // but they are not looked up in the table again.
    for (uint32_t cp : cohere_v2_utf8_codepoints(text)) {
        auto it = t.nfkc.find(cp);
        if (it == t.nfkc.end()) {
            cps.push_back(cp);
        } else {
            for (uint32_t r : cohere_v2_utf8_codepoints(it->second)) cps.push_back(r);
        }
    }
    // 2. Walk with the "last written was a space" flag.
    std::string out;
    bool space = false;
    for (size_t i = 0; i < cps.size(); ++i) {
        const uint32_t cp = cps[i];
        if (is_whitespace(cp)) {
            if (spaces) {
                if (!out.empty() && !space) out.push_back(' ');
                space = true;
            }
            continue;
        }
        space = false;
        switch (kind_of(cp)) {
            case Kind::Drop: break;
            case Kind::Punctuation:
                // U+066B, the Arabic decimal separator, is written as "." too. With spaces on,
                // "3.5" keeps its point and "end." loses it. With spaces off every point stays,
                // because a single piece cannot show the digits around it.
                if (cp == 0x2E || cp == 0x66B) {
                    const bool between_digits = i > 0 && i + 1 < cps.size() && is_digit(cps[i - 1]) && is_digit(cps[i + 1]);
                    if (!spaces || between_digits) out.push_back('.');
                }
                break;
            case Kind::Keep: {
                auto it = t.casefold.find(cp);
                if (it != t.casefold.end()) {
                    // The replacement is a string, so one code point may become several.
                    out += it->second;
                } else {
                    cohere_v2_append_utf8(out, cp);
                }
                break;
            }
        }
    }
    // 3. Trailing spaces; with spaces off every space.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // The walk has already skipped whitespace in this mode, so only spaces brought in by a
    // case-fold replacement are left to remove.
    if (!spaces) {
        std::string packed;
        for (char c : out)
            if (c != ' ') packed.push_back(c);
        out.swap(packed);
    }
    return out;
}

bool cohere_v2_is_char_level(const char * language, const std::string & text) {
    const std::string lang = language ? language : "";
    if (lang == "zh" || lang == "ja") return true;
    // A named language settles the question even if the text is full of Han characters; only
    // "auto", an empty string or null goes on to count.
    if (!lang.empty() && lang != "auto") return false;
    size_t letters = 0, han_kana = 0;
    for (uint32_t cp : cohere_v2_utf8_codepoints(text)) {
        bool letter = false;
        if (cp < 0x80) {
            letter = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
        } else if (cp > 0x7F && cp <= 0x10FFFF) {
            // The lenient decoder can yield values above U+10FFFF, which the range test keeps out
            // of the letter count.
            const auto c = class_of(cp);
            // kNoClass stands for letters without case, which include Han and kana; digits, marks
            // and punctuation do not enter the ratio.
            letter = c == cohere_v2_text::kUpper || c == cohere_v2_text::kLower || c == cohere_v2_text::kNoClass;
        }
        if (!letter) continue;
        ++letters;
        const bool hk = (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
                        (cp >= 0x20000 && cp <= 0x2A6DF) || (cp >= 0x2A700 && cp <= 0x2CEAF) ||
                        (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F) ||
                        (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x31F0 && cp <= 0x31FF) || (cp >= 0xFF66 && cp <= 0xFF9F);
        if (hk) ++han_kana;
    }
    // Strictly more than half: 3 of 6 letters is not enough, 4 of 6 is. A text without letters
    // gives 0 > 0, which is false.
    return 2 * han_kana > letters;
}
