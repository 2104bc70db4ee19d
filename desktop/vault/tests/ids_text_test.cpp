#include <gtest/gtest.h>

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
    };
    for (const auto & c : cases) EXPECT_EQ(vault::safe(c.id), c.ok) << c.id;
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
