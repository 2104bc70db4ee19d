// UTF-8 coding, category flags and the byte map.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "text/transcribe_unicode_data.h"
#include "text/unicode.h"

namespace {

using namespace transcribe::unicode;

// Each assigned code point has one category bit, with the whitespace bit added where it applies: a
// tab is control and whitespace, U+200B only control. Past U+10FFFF the result is 0, which is
// different from FLAG_UNDEFINED for an unassigned code point within the range.
TEST(TextUnicode, FlagsOfCodePoints) {
    struct Case {
        uint32_t cpt;
        uint16_t flags;
    };
    const Case cases[] = {
        {0x0041, FLAG_LETTER},
        {0x4E00, FLAG_LETTER},
        {0x0030, FLAG_NUMBER},
        {0x00B2, FLAG_NUMBER},
        {0x0020, FLAG_SEPARATOR | FLAG_WHITESPACE},
        {0x00A0, FLAG_SEPARATOR | FLAG_WHITESPACE},
        {0x3000, FLAG_SEPARATOR | FLAG_WHITESPACE},
        {0x0000, FLAG_CONTROL},
        {0x200B, FLAG_CONTROL},
        {0x0300, FLAG_MARK},
        {0x005F, FLAG_PUNCTUATION},
        {0x002B, FLAG_SYMBOL},
        {0x1F600, FLAG_SYMBOL},
        {0x0378, FLAG_UNDEFINED},
        {0xFFFE, FLAG_UNDEFINED},
        {0x110000, 0},
        {0xFFFFFFFF, 0},
        {0x0009, FLAG_CONTROL | FLAG_WHITESPACE},
        {0x000A, FLAG_CONTROL | FLAG_WHITESPACE},
        {0x000D, FLAG_CONTROL | FLAG_WHITESPACE},
        {0x0085, FLAG_CONTROL | FLAG_WHITESPACE},
        {0x2028, FLAG_SEPARATOR | FLAG_WHITESPACE},
        {0xD800, FLAG_CONTROL},       // surrogate
        {0xE000, FLAG_CONTROL},       // private use
        {0x10FFFD, FLAG_CONTROL},     // private use, last plane
        {0x10FFFF, FLAG_UNDEFINED},
        {0x20000, FLAG_LETTER},       // CJK Extension B, a listed range
        {0x2A6DF, FLAG_LETTER},       // its last code point
        {0x2A6E0, FLAG_UNDEFINED},
        // Assigned in Unicode 15.1.
        {0x2EBF0, FLAG_LETTER},
        {0x2EE5D, FLAG_LETTER},
        {0x2EE5E, FLAG_UNDEFINED},
        {0x2FFC, FLAG_SYMBOL},
        {0x2FFF, FLAG_SYMBOL},
        {0x31EF, FLAG_SYMBOL},
        {0x31EE, FLAG_UNDEFINED},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(flags_from_cpt(c.cpt), c.flags) << std::hex << "U+" << c.cpt;
    }
}

// An entry covers the code points from its start up to the start of the next. The table must
// therefore begin at 0, rise strictly and end with an entry at 0x110000 that closes the last run.
TEST(TextUnicode, RangeTableIsWellFormed) {
    ASSERT_EQ(k_range_flags[0].start, 0u);
    EXPECT_EQ(k_range_flags[k_range_flags_count - 1].start, 0x110000u);
    EXPECT_EQ(k_range_flags[k_range_flags_count - 1].flags, 0u);
    // Stops one short because each step reads entry i + 1; this also keeps the closing entry,
    // whose flags are 0, out of the one-bit check.
    for (size_t i = 0; i + 1 < k_range_flags_count; ++i) {
        const uint16_t f = k_range_flags[i].flags;
        EXPECT_LT(k_range_flags[i].start, k_range_flags[i + 1].start) << i;
        EXPECT_NE(f, k_range_flags[i + 1].flags) << "unmerged run at " << i;
        // f & (f - 1) clears the lowest set bit, so it is 0 only for a single bit: 4 & 3 is 0, but
        // 6 & 5 leaves 4. As a run has one bit, whitespace has to come from k_whitespace.
        EXPECT_TRUE(f != 0 && f <= 0xFF && (f & (f - 1)) == 0) << "not one category bit at " << i;
    }
    EXPECT_EQ(k_whitespace.size(), 25u);
}

// Only the high bits of the byte are looked at and nothing is validated. A continuation byte gives
// 1 and 0xFF gives 4, so a length from here does not mean that the sequence decodes.
TEST(TextUnicode, LeadByteLengths) {
    const std::pair<uint8_t, size_t> cases[] = {
        {0x00, 1}, {0x41, 1}, {0x7F, 1}, {0x80, 1}, {0xBF, 1}, {0xC0, 2},
        {0xDF, 2}, {0xE0, 3}, {0xEF, 3}, {0xF0, 4}, {0xF7, 4}, {0xFF, 4},
    };
    for (auto [byte, len] : cases) EXPECT_EQ(len_utf8(byte), len) << int(byte);
}

TEST(TextUnicode, EncodeDecodeRoundTrip) {
    // Values on both sides of each change in length: 0x7F and 0x80, 0x7FF and 0x800, 0xFFFF and
    // 0x10000. Surrogates are included because they are encoded like other code points.
    const uint32_t cpts[] = {0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xD800, 0xDFFF, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
    for (uint32_t cpt : cpts) {
        const std::string bytes = cpt_to_utf8(cpt);
        size_t offset = 0;
        EXPECT_EQ(cpt_from_utf8(bytes, offset), cpt);
        EXPECT_EQ(offset, bytes.size());
        EXPECT_EQ(bytes.size(), len_utf8(static_cast<uint8_t>(bytes[0])));
    }
    EXPECT_EQ(cpt_to_utf8(0xE9), "\xC3\xA9");
    // The explicit length of 4 keeps the NUL, which would otherwise end the string after "a".
    EXPECT_EQ(cpts_from_utf8(std::string("a\0\xC3\xA9", 4)), (std::vector<uint32_t>{'a', 0, 0xE9}));
    EXPECT_TRUE(cpts_from_utf8("").empty());
}

TEST(TextUnicode, OutOfRangeCodePointThrows) {
    try {
        cpt_to_utf8(0x110000);
        FAIL() << "no exception";
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "transcribe::unicode: codepoint out of range");
    }
}

// The decoder checks the form of the bytes, not the value they give. "\xF5\x80\x80\x80" yields 5
// << 18, or 0x140000, which cpt_to_utf8 would refuse, so a decoded value cannot always be encoded
// again.
TEST(TextUnicode, LenientDecoding) {
    struct Case {
        std::string bytes;
        uint32_t cpt;
    };
    const Case cases[] = {
        {"\xC0\x80", 0x0},            // overlong NUL
        {"\xE0\x80\xAF", 0x2F},       // overlong slash
        {"\xED\xA0\x80", 0xD800},     // lone surrogate
        {"\xF5\x80\x80\x80", 0x140000},  // above U+10FFFF
        {"\xF7\xBF\xBF\xBF", 0x1FFFFF},
    };
    for (const Case & c : cases) {
        size_t offset = 0;
        EXPECT_EQ(cpt_from_utf8(c.bytes, offset), c.cpt);
        EXPECT_EQ(offset, c.bytes.size());
    }
}

// The lead byte decides which message is thrown, and a sequence cut short gets the same one as a
// bad continuation byte.
TEST(TextUnicode, MalformedUtf8Throws) {
    struct Case {
        std::string bytes;
        const char * message;
    };
    const char * lead = "transcribe::unicode: malformed UTF-8 lead byte";
    const char * two = "transcribe::unicode: malformed UTF-8 (2-byte)";
    const char * three = "transcribe::unicode: malformed UTF-8 (3-byte)";
    const char * four = "transcribe::unicode: malformed UTF-8 (4-byte)";
    const Case cases[] = {
        {"\x80", lead}, {"\xBF", lead}, {"\xF8\x80\x80\x80", lead}, {"\xFF", lead},
        {"\xC3", two}, {"\xC3\x41", two}, {"\xC3\xC3", two},
        {"\xE2\x96", three}, {"\xE2\x41\x81", three}, {"\xE2\x96\x41", three},
        {"\xF0\x9F\x98", four}, {"\xF0\x9F\x98\x41", four}, {"\xF0", four},
    };
    for (const Case & c : cases) {
        size_t offset = 0;
        try {
            cpt_from_utf8(c.bytes, offset);
            // ADD_FAILURE records the failure and carries on, where FAIL would leave the test and
            // skip the remaining cases.
            ADD_FAILURE() << "no exception for " << testing::PrintToString(c.bytes);
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), c.message) << testing::PrintToString(c.bytes);
        }
        // The offset moves only on success, so after an exception it still points at the bad
        // sequence.
        EXPECT_EQ(offset, 0u);
    }
    // Valid text before the fault does not help: the whole call throws and no partial result is
    // returned.
    EXPECT_THROW(cpts_from_utf8("ok\xE2\x96"), std::invalid_argument);
    // An offset equal to the size counts as malformed, so a decoding loop has to test for the end
    // before each call.
    size_t past_end = 3;
    EXPECT_THROW(cpt_from_utf8("abc", past_end), std::invalid_argument);
}

TEST(TextUnicode, ByteMap) {
    // Bytes without a printable form of their own are numbered in order from U+0100. 0x20 is
    // preceded by 32 others and becomes U+0120; 0xAD is the last, number 67, and becomes U+0143.
    // Text that is not exactly one mapped character gives -1, and malformed UTF-8 does too instead
    // of throwing.
    const std::pair<std::string, int> cases[] = {
        {"\xC4\xA0", 0x20},    // U+0120
        {"!", 0x21},
        {"\xC5\x83", 0xAD},    // U+0143
        {"\xC4\x80", 0x00},    // U+0100
        {"\xC3\xBF", 0xFF},    // U+00FF stands for itself
        {"\xC4\xA0\xC4\xA0", -1},
        {"", -1},
        {"\x80", -1},
        {"\xC3", -1},
        {" ", -1},             // a space is not byte-map text
        {"\xC5\x84", -1},      // U+0144, past the remapped block
    };
    for (const auto & [text, byte] : cases) {
        EXPECT_EQ(unicode_to_byte(text), byte) << testing::PrintToString(text);
    }
    // The counter is an int because a uint8_t would wrap at 255 and never reach 256. Getting each
    // byte back proves that no two bytes share a character.
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(unicode_to_byte(byte_to_unicode(static_cast<uint8_t>(b))), b);
    }
}

}  // namespace
