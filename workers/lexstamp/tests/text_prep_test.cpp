// Text preparation for the alignment: decoding, the Unicode 14.0 classes,
// normalisation, the character-level test and BPE.
#include <gtest/gtest.h>

#include "profiles/lexstamp_profile.h"
#include "text/text_prep.h"
#include "text/unicode14_classes.h"

namespace {

using cohere_v2_text::class_of;

// The tables of the tiny model profile: capitals fold to small letters,
// "ﬁ" expands to "fi".
cohere_v2_text_tables tiny_tables() {
    cohere_v2_text_tables t;
    for (int c = 'A'; c <= 'Z'; ++c) t.casefold[c] = std::string(1, static_cast<char>(c - 'A' + 'a'));
    t.nfkc[0xFB01] = "fi";
    const auto v = modelwriter::lexstamp::vocab_of(modelwriter::lexstamp::Plan{});
    t.tokens = v.tokens;
    for (size_t i = 0; i < v.tokens.size(); ++i)
        if (v.types[i] != 3) t.token_map.emplace(v.tokens[i], static_cast<int32_t>(i));
    for (size_t i = 0; i < v.merges.size(); ++i) t.merges.emplace(v.merges[i], static_cast<int32_t>(i));
    return t;
}

TEST(Unicode14Classes, TableLookups) {
    struct Case {
        uint32_t cp;
        int cls;
    } cases[] = {
        {0x7F, 7},    {0x85, 6},    {0xA0, 6},    {0xC0, 1},    {0xE9, 2},    {0x1C5, 1},  // Lt counts with Lu
        {0x301, 3},   {0x661, 4},   {0x66B, 5},   {0x200B, 7},  {0x3000, 6},  {0x4E00, 0},  // Lo: no class
        {0x2B0, 0},   {0x061D, 5},  // added in 14.0
        {0x11F00, 7}, {0x1E030, 7}, {0x2EBF0, 7},  // assigned only after 14.0
        {0xE000, 7},  {0xD800, 7},  {0x10FFFF, 7},
    };
    for (const auto & c : cases) EXPECT_EQ(class_of(c.cp), c.cls) << std::hex << c.cp;
}

TEST(Utf8, LenientDecoding) {
    struct Case {
        std::string text;
        std::vector<uint32_t> want;
    } cases[] = {
        {"a\xC3\xA9", {'a', 0xE9}},
        {"\xE9", {0xE9}},                        // a lead byte alone at the end
        {"\xE9\x41\x42", {0x9042}},              // low bits of all three bytes
        {"\xF0\x9F\x98", {0x1F618 >> 6}},         // a 4-byte lead with 3 bytes falls back to 3
        {"\x80x", {0x80, 'x'}},                  // a stray continuation byte
        {"\xF0\x9F\x98\x80", {0x1F600}},
    };
    for (const auto & c : cases) EXPECT_EQ(cohere_v2_utf8_codepoints(c.text), c.want) << c.text;
}

TEST(Normalize, SpacesPunctuationAndTables) {
    const auto t = tiny_tables();
    struct Case {
        std::string text;
        bool spaces;
        std::string want;
    } cases[] = {
        {"Hello, World", true, "hello world"},
        {"Hello, World", false, "helloworld"},
        {"3.5 percent", true, "3.5 percent"},
        {"3.5", false, "3.5"},
        {"the end. Next", true, "the end next"},
        {"the end. Next", false, "theend.next"},
        {"a , b", true, "a  b"},                         // the dropped comma clears the space flag
        {"a\xE2\x80\x8B" "b", true, "ab"},               // zero-width space is dropped
        {"a\xC2\xA0" "b", true, "a b"},                  // no-break space is a space
        {"ab  ", true, "ab"},
        {"ab !", true, "ab"},
        {"  ab", true, "ab"},
        {"\xEF\xAC\x81ne", true, "fine"},                // NFKC ﬁ
        {"\xD9\xA1\xD9\xAB\xD9\xA2", true, "\xD9\xA1.\xD9\xA2"},  // Arabic decimal separator between digits
        {"tab\there\nnow", true, "tab here now"},
        {"\x01x\x7Fy", true, "xy"},                      // ASCII controls dropped
        {"Ärger", true, "\xC3\x84rger"},                 // no fold entry: kept as written
    };
    for (const auto & c : cases) EXPECT_EQ(cohere_v2_normalize(t, c.text, c.spaces), c.want) << c.text << " " << c.spaces;
    cohere_v2_text_tables spaced = t;
    spaced.nfkc['_'] = "x y";
    EXPECT_EQ(cohere_v2_normalize(spaced, "a_b", false), "axyb");  // spaces from a replacement go too
}

TEST(CharLevel, LanguageAndScript) {
    struct Case {
        const char * lang;
        std::string text;
        bool want;
    } cases[] = {
        {"ja", "hello", true},
        {"zh", "hello", true},
        {"en", "\xE4\xBD\xA0\xE5\xA5\xBD", false},
        {"zh-TW", "\xE4\xBD\xA0\xE5\xA5\xBD", false},  // only the exact codes count
        {"auto", "\xE4\xBD\xA0\xE5\xA5\xBD" "a", true},
        {"auto", "\xE4\xBD\xA0\xE5\xA5\xBD" "ab", false},  // half Han is not more than half
        {"", "\xE3\x81\x82", true},                             // hiragana
        {nullptr, "123 !", false},                              // no letters
    };
    for (const auto & c : cases) EXPECT_EQ(cohere_v2_is_char_level(c.lang, c.text), c.want) << (c.lang ? c.lang : "null") << " " << c.text;
}

TEST(Bpe, MergesByRankFromTheHeap) {
    const std::unordered_map<std::string, int32_t> tokens{{"a", 0}, {"aa", 1}, {"b", 2}, {"<0xC3>", 3}, {"<0xA9>", 4}};
    const std::unordered_map<std::string, int32_t> merges{{"a a", 0}};
    EXPECT_TRUE(bpe_encode("", tokens, merges).empty());
    EXPECT_EQ(bpe_encode("ab", tokens, {}), (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(bpe_encode("aaa", tokens, merges), (std::vector<int32_t>{1, 0}));
    // With equal ranks the heap, not the position, decides: for six a the
    // pops merge (0,1), skip (1,2), merge (3,4), and the pair (2,3) is gone.
    EXPECT_EQ(bpe_encode("aaaaaa", tokens, merges), (std::vector<int32_t>{1, 0, 1, 0}));
    // Unknown characters fall back to byte tokens; bytes without one are dropped.
    EXPECT_EQ(bpe_encode("\xC3\xA9" "b", tokens, merges), (std::vector<int32_t>{3, 4, 2}));
    EXPECT_EQ(bpe_encode("\xE2\x82\xAC", tokens, merges), (std::vector<int32_t>{}));
}

TEST(Bpe, PiecesOfText) {
    const auto t = tiny_tables();
    EXPECT_EQ(cohere_v2_pieces_of(t, "hello world"), (std::vector<std::string>{"\xE2\x96\x81hello", "\xE2\x96\x81world"}));
    EXPECT_EQ(cohere_v2_pieces_of(t, "hellos"), (std::vector<std::string>{"\xE2\x96\x81hello", "s"}));
    EXPECT_EQ(cohere_v2_pieces_of(t, "\xC3\xA9"), (std::vector<std::string>{"\xE2\x96\x81", "<0xC3>", "<0xA9>"}));
}

}  // namespace
