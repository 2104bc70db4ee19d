// Encoding and decoding on small vocabularies of each kind.
#include <gtest/gtest.h>

#include <stdexcept>

#include "text_fixtures.h"

namespace {

using namespace text_test;
using transcribe::Tokenizer;
using Pieces = std::vector<std::string>;

// Decodes the whole vector in one call, with the length converted to the signed count that decode
// takes.
std::string decode_all(const Tokenizer & tok, const std::vector<int32_t> & ids) {
    return tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
}

Pieces mapped(const Pieces & plain) {
    Pieces out;
    // The call must be qualified: inside this namespace the overload for lists hides the fixture
    // function of the same name.
    for (const auto & p : plain) out.push_back(text_test::mapped(p));
    return out;
}

// ------------------------------------------------------------ decode

// The text of the only piece of a vocabulary of `model`.
std::string decoded_alone(const char * model, const std::string & piece) {
    // The piece gets id 0 and is decoded on its own, so the result shows how the model kind reads
    // that text, with no neighbours involved.
    SyntheticVocab v;
    v.model = model;
    v.tokens = {piece};
    const Tokenizer tok = make_tokenizer(v);
    const int32_t id = 0;
    return tok.decode(&id, 1);
}


TEST(TextDecode, SkipsIdsOutOfRange) {
    SyntheticVocab v;
    v.model = "char";
    v.tokens = {"a", "b", "c", "d", "e", "f"};
    const Tokenizer tok = make_tokenizer(v);
    // One below the range, one past the last id, the last valid id, and a very large one. Only 5
    // gives text, and the bad ids before it do not stop the decoding.
    const int32_t ids[] = {-1, 6, 5, 1 << 30};
    EXPECT_EQ(tok.decode(ids, 4), "f");
    // A null pointer gives an empty text even with a positive count; a count of zero or less does
    // so with a valid pointer.
    EXPECT_EQ(tok.decode(nullptr, 3), "");
    EXPECT_EQ(tok.decode(ids, 0), "");
    EXPECT_EQ(tok.decode(ids, -2), "");
}

// A byte piece needs the exact form <0x..>: the digits may be in either case, but the x must be
// lower case and the closing bracket present. Text that misses the form is returned literally, and
// word marks become spaces wherever they stand in the piece.
TEST(TextDecode, SentencePiecePieces) {
    struct Case {
        std::string piece;
        std::string text;
    };
    const Case cases[] = {
        {"<0x0A>", "\n"},
        {"<0x0a>", "\n"},
        {"<0xFF>", "\xFF"},
        {"<0x00>", std::string(1, '\0')},
        {"<0xZZ>", "<0xZZ>"},
        {"<0x0A", "<0x0A"},
        {"<0X0A>", "<0X0A>"},
        {"\xE2\x96\x81word", " word"},
        {"a\xE2\x96\x81\xE2\x96\x81" "b", "a  b"},
        {"\xE2\x96", "\xE2\x96"},  // a cut word mark stays as it is
        {"<unk>", "<unk>"},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(decoded_alone("unigram", c.piece), c.text) << testing::PrintToString(c.piece);
    }
}

// Decoding reverses the byte map: U+00C3 and U+00A9 turn back into the bytes C3 and A9. The
// characters of "<|endoftext|>" map to themselves, so a special piece comes out unchanged.
TEST(TextDecode, ByteLevelPieces) {
    struct Case {
        std::string piece;
        std::string text;
    };
    const Case cases[] = {
        {"\xC4\xA0hi", " hi"},                 // U+0120 is a space
        {"\xC3\x83\xC2\xA9", "\xC3\xA9"},      // the two bytes of U+00E9
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},      // U+20AC is not byte-map text: kept as is
        {"\xC4", "\xC4"},                      // a cut character is kept as is
        {"<|endoftext|>", "<|endoftext|>"},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(decoded_alone("gpt2", c.piece), c.text) << testing::PrintToString(c.piece);
    }
}

// ------------------------------------------------------------ byte-level BPE

TEST(TextEncodeByteLevel, MergesByRank) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> merges;
        std::string text;
        Pieces want;  // plain text of each piece
    };
    // The place in the merge list is the rank. For "aaaaa" the pairs first give aa aa a, and then
    // the second merge gives aaaa a. In the last case with U+00E9, the merge with t cannot apply,
    // because nothing joins the two byte pieces first.
    const Case cases[] = {
        {{{"h", "e"}, {"l", "l"}, {"he", "ll"}, {"hell", "o"}, {" ", "w"}, {"o", "r"}, {" w", "or"}, {"l", "d"},
          {" wor", "ld"}},
         "hello world",
         {"hello", " world"}},
        // The lower rank merges first.
        {{{"b", "c"}, {"a", "b"}}, "abc", {"a", "bc"}},
        {{{"a", "b"}, {"b", "c"}}, "abc", {"ab", "c"}},
        // Equal ranks: the leftmost pair first, and a stale pair is dropped.
        {{{"a", "a"}}, "aaa", {"aa", "a"}},
        {{{"a", "a"}, {"aa", "aa"}}, "aaaaa", {"aaaa", "a"}},
        // Nothing merges across words.
        {{{"a", " "}}, "a b", {"a", " ", "b"}},
        // A two-byte character merges from its two byte pieces.
        {{{"\xC3", "\xA9"}, {"\xC3\xA9", "t"}}, "\xC3\xA9t\xC3\xA9", {"\xC3\xA9t", "\xC3\xA9"}},
        {{{"\xC3\xA9", "t"}}, "\xC3\xA9t", {"\xC3", "\xA9", "t"}},
        {{{"a", "b"}}, "", {}},
    };
    for (const Case & c : cases) {
        const Tokenizer tok = make_tokenizer(byte_level_vocab(c.merges, "gpt2"));
        // A leftover id that must not survive, which the case with the empty text depends on.
        std::vector<int32_t> ids = {99};
        ASSERT_EQ(tok.encode(c.text, ids), TRANSCRIBE_STATUS_OK) << c.text;
        // The pieces of this vocabulary are stored as byte-map text, so the plain expectation is
        // mapped first; the decoded text is compared as it is.
        EXPECT_EQ(pieces(tok, ids), mapped(c.want)) << c.text;
        EXPECT_EQ(decode_all(tok, ids), c.text);
    }
}

TEST(TextEncodeByteLevel, RoundTrips) {
    // With so few merges, most characters fall back to single bytes, so the texts also test
    // multi-byte characters that are spread over several ids.
    const Tokenizer tok = make_tokenizer(byte_level_vocab({{"t", "h"}, {"th", "e"}, {" ", "the"}, {"\n", "\n"}}));
    // The bytes ED A0 80 have the shape of a three-byte character but encode the surrogate U+D800;
    // they are accepted and come back unchanged. The NUL text passes its length of 8 to keep what
    // follows the NUL.
    const std::string texts[] = {
        "the theme of the day\n\n",
        "Grüße, 世界! 🎉 x²",
        std::string("nul\0byte", 8),
        "\xED\xA0\x80 lone surrogate",
        "  tabs\tand\r\nlines  ",
        "I'VE 12345 don't",
    };
    for (const std::string & text : texts) {
        std::vector<int32_t> ids;
        ASSERT_EQ(tok.encode(text, ids), TRANSCRIBE_STATUS_OK) << testing::PrintToString(text);
        EXPECT_EQ(decode_all(tok, ids), text);
    }
}

TEST(TextEncodeByteLevel, PreTokenizerChoice) {
    struct Case {
        // No value means that the vocabulary names no pre-tokenizer, which is a different input
        // from an empty name. Both select qwen2 without a message.
        std::optional<std::string> pre;
        std::string text;
        Pieces want;
        // Set for the unknown name alone, which also falls back to qwen2 but says so.
        bool warns;
    };
    // "  " and " b" are pieces; "\n/" and "!\n" too.
    const std::vector<std::pair<std::string, std::string>> merges = {
        {" ", " "}, {" ", "b"}, {"\n", "/"}, {"!", "\n"}, {"1", "2"}, {"12", "3"}, {"4", "5"},
    };
    // Merges stay inside a word, so the pieces reveal the split. For "x!\n/" qwen2 has the word
    // "!\n", which merges; granite separates the two. Tekken keeps "!\n/" together, and there the
    // merge of line break and slash wins because it comes earlier in the list. For "12345" gpt2
    // and granite split differently but end in the same pieces, as no merge joins "123" and "45".
    const Case cases[] = {
        {"gpt2", "a   b", {"a", " ", " ", " b"}, false},
        {"qwen2", "a   b", {"a", "  ", " b"}, false},
        {std::nullopt, "a   b", {"a", "  ", " b"}, false},
        {"", "a   b", {"a", "  ", " b"}, false},
        {"mystery", "a   b", {"a", "  ", " b"}, true},
        {"granite", "a   b", {"a", "  ", " b"}, false},
        {"tekken", "a   b", {"a", "  ", " b"}, false},
        {"gpt2", "12345", {"123", "45"}, false},
        {"granite", "12345", {"123", "45"}, false},
        {"qwen2", "12345", {"1", "2", "3", "4", "5"}, false},
        {"tekken", "12345", {"1", "2", "3", "4", "5"}, false},
        {"qwen2", "x!\n/", {"x", "!\n", "/"}, false},
        {"granite", "x!\n/", {"x", "!", "\n", "/"}, false},
        {"tekken", "x!\n/", {"x", "!", "\n/"}, false},
    };
    for (const Case & c : cases) {
        const Tokenizer tok = make_tokenizer(byte_level_vocab(merges, c.pre));
        // Opened after the tokenizer is built, so the lines counted come from encode.
        LogCapture log;
        std::vector<int32_t> ids;
        ASSERT_EQ(tok.encode(c.text, ids), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(pieces(tok, ids), mapped(c.want)) << c.pre.value_or("(absent)") << " " << c.text;
        if (c.warns) {
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].level, TRANSCRIBE_LOG_WARN);
            EXPECT_EQ(log.lines()[0].text,
                      "tokenizer.encode: unknown tokenizer.ggml.pre \"mystery\"; falling back to qwen2");
        } else {
            EXPECT_TRUE(log.lines().empty()) << log.lines()[0].text;
        }
    }
}

TEST(TextEncodeByteLevel, Failures) {
    // Without merges there is no encoder.
    {
        // An empty merge list makes encode fail up front; it does not fall back to single bytes.
        const Tokenizer tok = make_tokenizer(byte_level_vocab({}));
        LogCapture log;
        std::vector<int32_t> ids = {1};
        EXPECT_EQ(tok.encode("hi", ids), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        // The call failed before it produced anything, and the old contents are gone too.
        EXPECT_TRUE(ids.empty());
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text,
                  "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
    }
    // A byte whose piece is missing: the ids before it stay.
    {
        SyntheticVocab v = byte_level_vocab({{"a", "b"}}, "gpt2");
        // In this vocabulary the piece of an ASCII byte sits at the index of its value, so this
        // takes away the piece for z and shifts no other id.
        v.tokens[static_cast<size_t>('z')] = "unused-z";
        const Tokenizer tok = make_tokenizer(v);
        LogCapture log;
        std::vector<int32_t> ids;
        EXPECT_EQ(tok.encode("ab z", ids), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        // The words are "ab" and " z". The first is complete, and of the second the space is
        // written before z fails.
        EXPECT_EQ(pieces(tok, ids), mapped(Pieces{"ab", " "}));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text, "tokenizer.encode: byte-fallback piece not in vocab (\"z\")");
    }
    // A SentencePiece vocabulary has no byte-pair encoder.
    {
        SyntheticVocab v;
        v.model = "unigram";
        v.tokens = {"a"};
        // Filled in advance to show that the refusal clears the output as well.
        std::vector<int32_t> ids = {3};
        EXPECT_EQ(make_tokenizer(v).encode("a", ids), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
        EXPECT_TRUE(ids.empty());
    }
    // Malformed UTF-8 reaches the caller as an exception.
    {
        const Tokenizer tok = make_tokenizer(byte_level_vocab({{"a", "b"}}));
        std::vector<int32_t> ids;
        // The first text ends in the middle of a character, the second has a value above the
        // Unicode range. Callers have to expect an exception for both, not a status.
        EXPECT_THROW(tok.encode("ab\xC3", ids), std::invalid_argument);
        EXPECT_THROW(tok.encode("\xF5\x80\x80\x80", ids), std::invalid_argument);
    }
}

// The count below also pins the merge result, which the round trip alone would not, since single
// bytes decode to the same text.
TEST(TextEncodeByteLevel, LongInput) {
    const Tokenizer tok = make_tokenizer(byte_level_vocab({{"a", "a"}, {"aa", "aa"}, {" ", "aaaa"}}));
    std::string text;
    // The space at the end of the last repetition leads the long tail. The tail therefore starts
    // with " aaaa", followed by 24999 times "aaaa".
    for (int i = 0; i < 20000; ++i) text += "aaaa aaaaaaa ";
    text += std::string(100000, 'a');
    std::vector<int32_t> ids;
    ASSERT_EQ(tok.encode(text, ids), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(decode_all(tok, ids), text);
    // "aaaa" or " aaaa" is one id, " aaaaaaa" three, the long tail a quarter id per byte.
    EXPECT_EQ(ids.size(), 20000u * 4 + 25000);
}

// ------------------------------------------------------------ raw bytes

SyntheticVocab char_vocab() {
    SyntheticVocab v;
    v.model = "char";
    // The name is required for encoding; without it the default split would be refused for raw
    // bytes.
    v.pre = "gpt2";
    // Lower ids merge first: "bc" before "ab".
    v.tokens = {"a", "b", "c", " ", "bc", "ab", "\xC3", "\xA9", "\xC3\xA9", " a", "x"};
    return v;
}

// There is no merge list here: two neighbours join if their joined text is a piece, lowest id
// first. In " abc" the pair bc (id 4) goes before ab (id 5), and then the space and a join to id
// 9.
TEST(TextEncodeRawBytes, MergesByPieceId) {
    const Tokenizer tok = make_tokenizer(char_vocab());
    struct Case {
        std::string text;
        Pieces want;
    };
    const Case cases[] = {
        {"abc", {"a", "bc"}},
        {"ab", {"ab"}},
        {"a abc", {"a", " a", "bc"}},
        {"\xC3\xA9" "x", {"\xC3\xA9", "x"}},
        {"", {}},
    };
    for (const Case & c : cases) {
        std::vector<int32_t> ids = {42};
        ASSERT_EQ(tok.encode(c.text, ids), TRANSCRIBE_STATUS_OK) << c.text;
        // Raw-byte pieces are stored as plain bytes, so nothing is mapped before the comparison.
        EXPECT_EQ(pieces(tok, ids), c.want) << c.text;
        EXPECT_EQ(decode_all(tok, ids), c.text);
    }
}

TEST(TextEncodeRawBytes, Failures) {
    {
        const Tokenizer tok = make_tokenizer(char_vocab());
        LogCapture log;
        std::vector<int32_t> ids;
        EXPECT_EQ(tok.encode("ab q", ids), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        // As with byte-level vocabularies, the ids found before the missing byte are kept.
        EXPECT_EQ(pieces(tok, ids), (Pieces{"ab", " "}));
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text, "tokenizer.encode: byte 0x71 not in vocab");
        // A NUL byte has no piece either.
        EXPECT_EQ(tok.encode(std::string("a\0", 2), ids), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        // Malformed text throws here too, since the gpt2 split decodes it before the bytes are
        // looked up.
        EXPECT_THROW(tok.encode("a\x80", ids), std::invalid_argument);
    }
    // Only the gpt2 split works on raw bytes; a file that names no
    // pre-tokenizer gets the qwen2 default and cannot encode.
    for (std::optional<std::string> pre : {std::optional<std::string>("qwen2"), std::optional<std::string>()}) {
        SyntheticVocab v = char_vocab();
        v.pre = pre;
        const Tokenizer tok = make_tokenizer(v);
        LogCapture log;
        std::vector<int32_t> ids;
        // The vocabulary has a piece for "ab", so the refusal concerns the choice of split and not
        // the text.
        EXPECT_EQ(tok.encode("ab", ids), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        ASSERT_EQ(log.lines().size(), 1u);
        EXPECT_EQ(log.lines()[0].text, "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab");
    }
    // An empty pre-tokenizer name (decode-only vocabularies) splits like gpt2.
    {
        Tokenizer tok;
        ASSERT_EQ(tok.load_decode_only_raw_bytes({"a", "b", "ab"}, {}), TRANSCRIBE_STATUS_OK);
        std::vector<int32_t> ids;
        ASSERT_EQ(tok.encode("ab", ids), TRANSCRIBE_STATUS_OK);
        // Pieces get their ids from their order in the list, so "ab" is 2, and the two letters
        // merge even though the loader's name speaks of decoding only.
        EXPECT_EQ(ids, (std::vector<int32_t>{2}));
    }
    // No pieces at all.
    {
        Tokenizer tok;
        // Only the kind is set, so the lookup meets an empty vocabulary and has to fail with a
        // status.
        tok.kind = transcribe::TokenizerKind::RAW_BYTES;
        std::vector<int32_t> ids;
        EXPECT_EQ(tok.encode("ab", ids), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    }
}

// ------------------------------------------------------------ SentencePiece

TEST(TextSentencePiece, Normalisation) {
    struct Case {
        std::string text;
        // When set, a run of spaces becomes one and spaces at both ends are removed, after the
        // other replacements.
        bool collapse;
        std::string want;
    };
    // Tabs, line breaks, U+00A0 and U+3000 become one space each, so "\r\n" gives two unless
    // collapsed. U+FF01 to U+FF5E move down by 0xFEE0, so U+FF21 becomes U+0041, the letter A. The
    // five ligatures U+FB00 to U+FB04 are spelled out.
    const Case cases[] = {
        {"  a\tb ", true, "a b"},
        {"  a\tb ", false, "  a b "},
        {"a\r\nb", false, "a  b"},
        {"a\r\nb", true, "a b"},
        {"a\xC2\xA0" "b\xE3\x80\x80" "c", false, "a b c"},
        {"wait\xE2\x80\xA6", false, "wait..."},
        {"\xEF\xBC\x81\xEF\xBC\xA1\xEF\xBD\x9E", false, "!A~"},  // U+FF01, U+FF21, U+FF5E
        {"\xEF\xBD\x9F", false, "\xEF\xBD\x9F"},                  // U+FF5F stays
        {"\xEF\xAC\x80\xEF\xAC\x81\xEF\xAC\x82\xEF\xAC\x83\xEF\xAC\x84", false, "fffiflffiffl"},
        {"\xEF\xAC\x85", false, "\xEF\xAC\x85"},                  // U+FB05 stays
        {"bad\xFF\x80 \xC3", true, "bad\xFF\x80 \xC3"},           // malformed bytes are copied
        {"   ", true, ""},
        {"", false, ""},
    };
    for (const Case & c : cases) {
        EXPECT_EQ(transcribe::sentencepiece_normalize(c.text, c.collapse), c.want)
            << testing::PrintToString(c.text) << " collapse " << c.collapse;
    }
}

// ids:        0        1      2       3       4     5              6        7         8    9    10   11   12
// pieces:   <unk>     <s>   </s>    ▁t      he   ▁the           ▁a       ▁          t    h    e    a    <|x|>
// types:      2        3      3       1       1     1              1        1         1    1    1    1    3
SyntheticVocab unigram_vocab() {
    SyntheticVocab v;
    v.model = "unigram";
    v.tokens = {"<unk>", "<s>", "</s>", "\xE2\x96\x81t", "he", "\xE2\x96\x81the", "\xE2\x96\x81" "a",
                "\xE2\x96\x81", "t", "h", "e", "a", "<|x|>"};
    v.types = {2, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3};
    // The scores are all equal, so they cannot decide which pair merges first; the expected
    // results follow from the ids.
    v.scores = std::vector<float>(v.tokens.size(), 0.f);
    v.unknown_id = 0;
    v.bos_id = 1;
    v.eos_id = 2;
    return v;
}

TEST(TextSentencePiece, GreedyMerging) {
    const Tokenizer tok = make_tokenizer(unigram_vocab());
    struct Case {
        std::string text;
        // A half-open range [lo, hi) of ids that may be used. A negative hi leaves the end open,
        // and one beyond the vocabulary is accepted.
        int32_t lo, hi;
        bool collapse;
        std::vector<int32_t> want;
    };
    // "the a" starts as ▁ t h e ▁ a. The merges go by id: ▁t (3), he (4), ▁the (5), ▁a (6). With
    // hi at 5 the last two are out of range, and so are ▁ (7) and a (11), so the second word
    // becomes a single unknown. The leading mark is added only if text is left after normalising:
    // three spaces give nothing when collapsed, while one space kept gives two marks.
    const Case cases[] = {
        {"the a", 0, -1, true, {5, 6}},
        {"  the\ta ", 0, -1, true, {5, 6}},
        {"the a", 0, 5, true, {3, 4, 0}},         // only <unk>, ▁t and he are in the range
        {"the a", 0, 1000, true, {5, 6}},
        {"zz", 0, -1, true, {7, 0}},               // adjacent unknowns collapse
        {"zaz", 0, -1, true, {7, 0, 11, 0}},       // an unknown, a known and an unknown
        {"<|x|>", 0, -1, true, {7, 0}},            // control pieces are never produced
        {"t", 3, -1, true, {3}},
        {"", 0, -1, true, {}},
        {"   ", 0, -1, true, {}},
        {" ", 0, -1, false, {7, 7}},
        {"\xFF\xFE", 0, -1, true, {7, 0}},         // malformed bytes become the unknown id
    };
    for (const Case & c : cases) {
        std::vector<int32_t> ids = {99};
        ASSERT_EQ(tok.encode_sentencepiece_bpe(c.text, ids, c.lo, c.hi, c.collapse), TRANSCRIBE_STATUS_OK)
            << testing::PrintToString(c.text);
        EXPECT_EQ(ids, c.want) << testing::PrintToString(c.text) << " [" << c.lo << ", " << c.hi << ")";
    }
    std::vector<int32_t> ids;
    ASSERT_EQ(tok.encode_sentencepiece_bpe("the a", ids, 0, -1, true), TRANSCRIBE_STATUS_OK);
    // The mark added before the text decodes to a space, so the result is one byte longer than the
    // input.
    EXPECT_EQ(decode_all(tok, ids), " the a");
}

TEST(TextSentencePiece, UnknownIdOutsideTheRange) {
    // Above id 0 no piece is of unknown type: the tokenizer's own unknown id
    // is used, and without one the call fails.
    SyntheticVocab v = unigram_vocab();
    std::vector<int32_t> ids;
    // ▁ and t merge to id 3, which is in the range, while z has no piece. The unknown id 0 is
    // returned although it lies below the lower bound.
    EXPECT_EQ(make_tokenizer(v).encode_sentencepiece_bpe("tz", ids, 3, -1, true), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{3, 0}));
    v.unknown_id.reset();
    EXPECT_EQ(make_tokenizer(v).encode_sentencepiece_bpe("tz", ids, 3, -1, true), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    // The id already found for ▁t is not handed out, unlike in the byte-level encoder, which keeps
    // the ids before a failure.
    EXPECT_TRUE(ids.empty());
}

// The models "unigram" and "bpe" both use this encoder; a raw-byte vocabulary is refused.
TEST(TextSentencePiece, OnlySentencePieceModels) {
    SyntheticVocab v = unigram_vocab();
    v.model = "bpe";
    std::vector<int32_t> ids;
    EXPECT_EQ(make_tokenizer(v).encode_sentencepiece_bpe("the", ids, 0, -1, true), TRANSCRIBE_STATUS_OK);
    v.model = "char";
    EXPECT_EQ(make_tokenizer(v).encode_sentencepiece_bpe("the", ids, 0, -1, true),
              TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
}

TEST(TextSentencePiece, RoundTripAndLongInput) {
    // Every printable ASCII character and the word mark, plus a few words.
    SyntheticVocab v;
    v.model = "unigram";
    v.tokens = {"<unk>", "\xE2\x96\x81"};
    // With a piece for each of these characters no unknown id can occur, which would decode to
    // "<unk>" and break the round trip. The space is covered by the word mark.
    for (char c = '!'; c <= '~'; ++c) v.tokens.emplace_back(1, c);
    for (const char * w : {"\xE2\x96\x81the", "\xE2\x96\x81" "a", "th", "he", "\xE2\x96\x81th"}) v.tokens.push_back(w);
    v.types = std::vector<int32_t>(v.tokens.size(), 1);
    // Marks the first piece as the unknown one; the line above gave it the plain type along with
    // the rest.
    v.types[0] = 2;
    const Tokenizer tok = make_tokenizer(v);
    const std::string texts[] = {"the cat sat on a mat", "The theme: 42 (x+y)!", "a  b"};
    for (const std::string & text : texts) {
        std::vector<int32_t> ids;
        ASSERT_EQ(tok.encode_sentencepiece_bpe(text, ids, 0, -1, true), TRANSCRIBE_STATUS_OK);
        // The round trip gives back the normalised text, not the input: "a  b" returns with one
        // space inside and one in front.
        EXPECT_EQ(decode_all(tok, ids), " " + transcribe::sentencepiece_normalize(text, true));
    }
    std::string long_text;
    for (int i = 0; i < 40000; ++i) long_text += "the theme ";
    std::vector<int32_t> ids;
    // Collapsing is off, so the space at the end of the 400000 bytes has to survive and the
    // comparison can use the text as it was built.
    ASSERT_EQ(tok.encode_sentencepiece_bpe(long_text, ids, 0, -1, false), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(decode_all(tok, ids), " " + long_text);
}

}  // namespace
