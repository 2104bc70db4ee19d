#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

TEST(Text, LossyUtf8ReplacesEachIllFormedPart) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xC3", "\xEF\xBF\xBD"},                                  // truncated
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated 3-byte: one subpart
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(platform::lossy_utf8(c.in), c.out);
        EXPECT_EQ(platform::valid_utf8(c.in), c.in == c.out);
    }
}

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
    EXPECT_EQ(platform::trim_white_space(" \t\n x y \r"), "x y");
    EXPECT_EQ(platform::trim_white_space("\xE3\x80\x80" "a\xC2\xA0"), "a");  // ideographic space, no-break space
    EXPECT_EQ(platform::trim_white_space("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");  // zero width space is no White_Space
    EXPECT_EQ(platform::trim_white_space("   "), "");
}

TEST(Text, FirstCharsCountsScalarValues) {
    EXPECT_EQ(platform::first_chars("\xC3\xA4\xC3\xB6\xC3\xBC", 2), "\xC3\xA4\xC3\xB6");
    EXPECT_EQ(platform::first_chars("ab", 5), "ab");
}

}  // namespace
