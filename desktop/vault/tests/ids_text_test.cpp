#include <gtest/gtest.h>

#include <glib.h>

#include "vault/ids.h"
#include "vault/text.h"

namespace {

TEST(VaultIds, SafeRule) {
    struct Case {
        const char * id;
        bool ok;
    } cases[] = {
        {"2024-05-01-standup-a1b2", true},
        {"Besprechung_\xC3\x84.1", true},         // Ä
        {".", true},
        {"s0", true},
        {"\xE0\xA4\xA8\xE0\xA4\xBE", true},       // Devanagari na + vowel sign aa (Other_Alphabetic)
        {"\xE2\x85\xA2", true},                   // Roman numeral three (Nl)
        {"\xC2\xBD", true},                       // one half (No)
        {"", false},
        {"a..b", false},
        {"..", false},
        {"a/b", false},
        {"a\\b", false},
        {"a b", false},
        {"a:b", false},
        {"a\tb", false},
        {"a\nb", false},
        {"s0/../x", false},
        {"\xF0\x9F\x98\x80", false},              // emoji
        {"a\xC3", false},                         // cut UTF-8
        {"\xE2\x80\xAE" "abc", false},            // bidi override
        {"a+b", false},
        {"a\x7F", false},
        // Decomposed names, as a sync client may store them: a combining
        // mark of a letter's decomposition, after a letter or digit.
        {"Besprechung_A\xCC\x88.1", true},          // A + combining diaeresis
        {"2026-12-15-re\xCC\x81union-x7k2", true},   // e + combining acute
        {"o\xCC\x9B\xCC\x81", true},                // o + horn + acute (U+1EDB)
        {"\xE3\x81\x8B\xE3\x82\x99", true},       // hiragana ka + voiced mark (ga)
        {"\xE0\xA4\x95\xE0\xA4\xBC", true},       // Devanagari ka + nukta
        {"\xCC\x81" "a", false},                    // a mark with no letter before it
        {"a-\xCC\x81", false},                      // after "-"
        {"a.\xCC\x81", false},                      // after "."
        {"a_\xCC\x81", false},                      // after "_"
        {"a\xCC\x81/b", false},                     // the mark changes nothing else
        {"a\xCC\x81..b", false},
        {"a\xEF\xB8\x8F", false},                   // variation selector: no letter holds it
        {"a\xCD\x8F", false},                       // combining grapheme joiner
        {"a\xE2\x83\x9D", false},                   // enclosing circle (Me)
    };
    for (const auto & c : cases) EXPECT_EQ(vault::safe(c.id), c.ok) << c.id;
}

// Every letter and digit of the rule still passes once decomposed, the form
// in which a sync client or file system may store a session's files.
TEST(VaultIds, DecomposedLettersPass) {
    size_t decomposed = 0;
    for (char32_t c = 1; c < 0x110000; ++c) {
        if ((c >= 0xD800 && c <= 0xDFFF) || !vault::id_char(c)) continue;
        const std::string one = vault::utf8_encode(std::u32string(1, c));
        gchar * nfd = g_utf8_normalize(one.c_str(), static_cast<gssize>(one.size()), G_NORMALIZE_NFD);
        ASSERT_NE(nfd, nullptr);
        const std::string form(nfd);
        g_free(nfd);
        if (form == one) continue;
        ++decomposed;
        EXPECT_TRUE(vault::safe(form)) << std::hex << static_cast<uint32_t>(c);
        EXPECT_TRUE(vault::safe("x" + form + "-" + form)) << std::hex << static_cast<uint32_t>(c);
    }
    EXPECT_GT(decomposed, 1000u);  // Latin, Greek, Cyrillic, kana, Hangul, Indic...
}

TEST(VaultText, FoldingKeepsOneCharacterPerCharacter) {
    EXPECT_EQ(vault::folded("ROADMAP"), U"roadmap");
    // Capital I with dot above lower-cases to "i" plus a combining dot; the
    // first character stands.
    EXPECT_EQ(vault::folded("\xC4\xB0stanbul"), U"istanbul");
    EXPECT_EQ(vault::folded("\xC3\x84rger"), U"\u00E4rger");
    EXPECT_EQ(vault::folded("Stra\xC3\x9F" "e").size(), 6u);
}

TEST(VaultText, UnicodeWhiteSpace) {
    EXPECT_EQ(vault::trim_white(std::string_view("\xE2\x80\x83 /x/y \xC2\xA0\n")), "/x/y");
    EXPECT_EQ(vault::trim_white(std::string_view("\xE3\x80\x80")), "");
    auto parts = vault::split_white(std::string_view(" a\xE2\x80\xA8" "b  c\t"));
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[1], "b");
}

TEST(VaultText, Utf8RoundTripAndRepair) {
    const std::string s = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_TRUE(vault::utf8_valid(s));
    EXPECT_EQ(vault::utf8_encode(vault::utf8_decode(s)), s);
    EXPECT_FALSE(vault::utf8_valid("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(vault::utf8_valid("\xC0\xAF"));      // overlong "/"
    EXPECT_EQ(vault::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
