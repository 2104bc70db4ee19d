// Word splits of every pre-tokenizer.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "text/unicode.h"

namespace {

using namespace transcribe::unicode;
using Words = std::vector<std::string>;
using Split = std::function<Words(const std::string &)>;

// The byte-map text of a plain word, as the byte-level pre-tokenizers give it.
std::string mapped(const std::string & plain) {
    std::string out;
    // The cast matters where char is signed: a byte such as 0xE4 would otherwise be a negative
    // number before the conversion.
    for (char b : plain) out += byte_to_unicode(static_cast<uint8_t>(b));
    return out;
}

// Maps word by word, so the word boundaries of the expected list stay where the case put them.
Words mapped(const Words & plain) {
    Words out;
    for (const auto & w : plain) out.push_back(mapped(w));
    return out;
}

// The words are written as plain bytes, so one table can serve the byte-level splits and the
// raw-byte split alike.
struct SplitCase {
    std::string text;
    Words words;
};

// With byte_level set, the expected words go through the byte map before the comparison; the
// raw-byte split is compared with the plain words. A failed case does not stop the later ones, and
// the printed text shows control characters in escaped form.
void check(const char * name, const Split & split, const std::vector<SplitCase> & cases, bool byte_level = true) {
    for (const SplitCase & c : cases) {
        EXPECT_EQ(split(c.text), byte_level ? mapped(c.words) : c.words)
            << name << " of " << testing::PrintToString(c.text);
    }
}

// Cases on which every pre-tokenizer agrees.
const std::vector<SplitCase> k_common = {
    {"", {}},
    {"hello", {"hello"}},
    {"hello world", {"hello", " world"}},
    {"a  ", {"a", "  "}},
    {" ", {" "}},
    {"\n", {"\n"}},
    {"\xE4\xBD\xA0\xE5\xA5\xBD", {"\xE4\xBD\xA0\xE5\xA5\xBD"}},  // two CJK letters
    {"caf\xC3\xA9", {"caf\xC3\xA9"}},
};

TEST(TextPretokenize, CommonSplits) {
    check("qwen2", pretokenize_qwen2, k_common);
    check("granite", pretokenize_granite, k_common);
    check("tekken", pretokenize_tekken, k_common);
    check("gpt2", pretokenize_gpt2, k_common);
    // This split returns the bytes as they came, hence the false.
    check("gpt2 raw", pretokenize_gpt2_raw_bytes, k_common, false);
}

// In a run of spaces the last one goes to the following word, so "a   b" gives two spaces and then
// " b". Digits stand alone, contractions match in either case, and line breaks directly after
// punctuation join it, as in "!!\n".
TEST(TextPretokenize, Qwen2) {
    check("qwen2", pretokenize_qwen2, {
        {"I'VE", {"I", "'VE"}},
        {"don't we'll they'Re", {"don", "'t", " we", "'ll", " they", "'Re"}},
        {"a   b", {"a", "  ", " b"}},
        {"12345", {"1", "2", "3", "4", "5"}},
        {"x!!\ny", {"x", "!!\n", "y"}},
        {"x !!\r\n\ny", {"x", " !!\r\n\n", "y"}},
        {"a \n\n b", {"a", " \n\n", " b"}},
        {"a\t\tb", {"a", "\t", "\tb"}},            // a tab leads the letters too
        {"a\n b", {"a", "\n", " b"}},
        {"'hello", {"'hello"}},
        {"e\xCC\x81", {"e", "\xCC\x81"}},          // a combining mark is not a letter
        {"abc123", {"abc", "1", "2", "3"}},
        {"$5", {"$", "5"}},
        {std::string("a\0b", 3), {"a", std::string("\0b", 2)}},
        {"\n\nword", {"\n\n", "word"}},
        {"x  \n", {"x", "  \n"}},
        {"hi ", {"hi", " "}},
    });
}

// Differs from qwen2 in two ways here: digits are grouped by up to three from the left, so "12345"
// gives "123" and "45", and a line break after punctuation is a word of its own.
TEST(TextPretokenize, Granite) {
    check("granite", pretokenize_granite, {
        {"I'VE", {"I", "'VE"}},
        {"a   b", {"a", "  ", " b"}},
        {"12345", {"123", "45"}},
        {"1 2", {"1", " ", "2"}},
        {"x!!\ny", {"x", "!!", "\n", "y"}},
        {"abc123", {"abc", "123"}},
    });
}

// A capital after a lower-case letter starts a new word, while capitals followed by lower-case
// letters stay together: "helloWorld" splits and "HELLOworld" does not. After punctuation, a run
// of line breaks and slashes belongs to the same word.
TEST(TextPretokenize, Tekken) {
    check("tekken", pretokenize_tekken, {
        {"ABC def", {"ABC", " def"}},
        {"Hello", {"Hello"}},
        {"HELLOworld", {"HELLOworld"}},
        {"helloWorld", {"hello", "World"}},
        {"\xC3\xA9" "cole", {"\xC3\xA9" "cole"}},
        // Letters carry no case here: a non-ASCII capital also counts as lower
        // case, so it ends a word of its own before an ASCII capital run.
        {"\xC3\x89" "COLE", {"\xC3\x89", "COLE"}},
        {"e\xCC\x81t\xC3\xA9", {"e\xCC\x81t\xC3\xA9"}},   // marks belong to both letter classes
        {"12345", {"1", "2", "3", "4", "5"}},
        {"x!!\n/y", {"x", "!!\n/", "y"}},
        {"a/b", {"a", "/b"}},
        {"a   b", {"a", "  ", " b"}},
        {"I'VE", {"I", "'VE"}},                            // no contractions: the apostrophe leads
        {"don't", {"don", "'t"}},
        {" !!", {" !!"}},
        {"\n\nx", {"\n\n", "x"}},
    });
}

// Contractions match in lower case only, so "I'VE" falls into three words. Spaces before a word
// come out one at a time with the last one leading the word, but a whitespace run at the end of
// the text stays whole. Digit runs have no length limit.
TEST(TextPretokenize, Gpt2) {
    const std::vector<SplitCase> cases = {
        {"I'VE", {"I", "'", "VE"}},
        {"don't we'll", {"don", "'t", " we", "'ll"}},
        {"a   b", {"a", " ", " ", " b"}},
        {"12345", {"12345"}},
        {"abc123", {"abc", "123"}},
        {"x !!\ny", {"x", " !!", "\n", "y"}},
        {"a\t\tb", {"a", "\t", "\t", "b"}},
        {"a \n\n ", {"a", " \n\n "}},
        {" 42", {" 42"}},
        {std::string("a\0b", 3), {"a", std::string("\0", 1), "b"}},
    };
    check("gpt2", pretokenize_gpt2, cases);
    check("gpt2 raw", pretokenize_gpt2_raw_bytes, cases, false);
}

// Pins the mapped bytes as literals, because the other tests build their expected words with
// byte_to_unicode itself and would follow a change in it.
TEST(TextPretokenize, ByteLevelWordsUseTheByteMap) {
    // A space becomes U+0120, each byte of a two-byte letter its own text.
    EXPECT_EQ(pretokenize_gpt2(" \xC3\xA9"), (Words{"\xC4\xA0\xC3\x83\xC2\xA9"}));
}

// Runs the raw-byte split as well: it returns bytes unchanged but still has to decode the text to
// find the word boundaries.
TEST(TextPretokenize, MalformedTextThrows) {
    const std::vector<std::pair<const char *, Split>> splits = {
        {"qwen2", pretokenize_qwen2}, {"granite", pretokenize_granite}, {"tekken", pretokenize_tekken},
        {"gpt2", pretokenize_gpt2}, {"gpt2 raw", pretokenize_gpt2_raw_bytes},
    };
    for (const auto & [name, split] : splits) {
        // In order: a continuation byte with no lead, a two-byte character cut at the end of the
        // text, a byte that occurs nowhere in UTF-8, and a three-byte character broken off by a
        // letter. The last literal is in two parts so that the a is not read as a hex digit.
        for (const char * text : {"ab\x80", "ab\xC3", "\xFF", "\xE2\x96" "a"}) {
            EXPECT_THROW(split(text), std::invalid_argument) << name << " " << testing::PrintToString(text);
        }
    }
}

// The last four bytes have the shape of a four-byte character, but their value is 0x140000 (5 <<
// 18), above the limit of 0x10FFFF. They therefore pass the check for malformed text, and the
// failure comes from mapping to code points.
TEST(TextPretokenize, CodePointAboveUnicodeRange) {
    const std::string text = "a \xF5\x80\x80\x80";
    const std::vector<std::pair<const char *, Split>> byte_level = {
        {"qwen2", pretokenize_qwen2}, {"granite", pretokenize_granite},
        {"tekken", pretokenize_tekken}, {"gpt2", pretokenize_gpt2},
    };
    for (const auto & [name, split] : byte_level) {
        try {
            split(text);
            // Reached only when the split returns normally. An exception of another type is not
            // caught here and fails the test by itself.
            ADD_FAILURE() << name << ": no exception";
        } catch (const std::invalid_argument & e) {
            // Malformed text throws the same type, so the message is what tells the two failures
            // apart.
            EXPECT_STREQ(e.what(), "transcribe::unicode: codepoint out of range") << name;
        }
    }
    // Raw-byte words keep the bytes as given.
    EXPECT_EQ(pretokenize_gpt2_raw_bytes(text), (Words{"a", " ", "\xF5\x80\x80\x80"}));
}

TEST(TextPretokenize, LongInputs) {
    const std::string letters(1 << 18, 'a');
    // 262144 letters with nothing to split them have to stay one word.
    EXPECT_EQ(pretokenize_qwen2(letters).size(), 1u);
    EXPECT_EQ(pretokenize_gpt2_raw_bytes(letters), (Words{letters}));
    const std::string spaces(1 << 18, ' ');
    // With no word after them, the spaces form a single run.
    EXPECT_EQ(pretokenize_tekken(spaces).size(), 1u);
    // The last space leads the x and the other 262143 stand alone, so the count is again 262144,
    // the number of spaces.
    EXPECT_EQ(pretokenize_gpt2(spaces + "x").size(), spaces.size());
    std::string mixed;
    for (int i = 0; i < 50000; ++i) mixed += "Ab1 !\n";
    const Words words = pretokenize_granite(mixed);
    std::string joined;
    for (const auto & w : words) joined += w;
    // Joined together, the words must give back the whole mapped text: splitting drops, repeats
    // and reorders nothing.
    EXPECT_EQ(joined, mapped(mixed));
}

}  // namespace
