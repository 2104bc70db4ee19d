// Control-token checks and fitting terms and context into a token budget.
#include <gtest/gtest.h>

#include "text/prompting.h"
#include "text_fixtures.h"

namespace {

using namespace text_test;
using namespace transcribe::prompting;
using transcribe::Tokenizer;

// A raw-byte vocabulary with one id per byte for a..z, space and a few
// signs, so that a text of n such bytes encodes to n ids; plus special pieces.
// ids: 0 "<s>" (bos), 1 "</s>" (eos), 2 "<|en|>" (control), 3 "[word]" (plain),
//      4 "<|plain|>" (plain, but bars), 5 "<ctl>" (control), 6 a 49-byte piece
//      with bars, 7 a 48-byte piece with bars, then the single bytes.
Tokenizer prompt_vocab() {
    // Merging joins two pieces at a time and no piece here is two bytes long, so no merge can
    // start, even inside "<s>". That keeps one id per byte, which the budget figures in the tests
    // below depend on.
    SyntheticVocab v;
    v.model = "char";
    // A raw-byte vocabulary can encode only with the gpt2 split, so the name has to be set.
    v.pre = "gpt2";
    // Two bytes of bar and bracket on either side of 45 letters make 49 bytes, so the closing
    // bracket lies 48 bytes after the opening one. The next string is one byte shorter and puts it
    // at 47.
    const std::string long49 = "<|" + std::string(45, 'L') + "|>";
    const std::string long48 = "<|" + std::string(44, 'L') + "|>";
    v.tokens = {"<s>", "</s>", "<|en|>", "[word]", "<|plain|>", "<ctl>", long49, long48};
    // Ids 4, 6 and 7 are given the plain type on purpose: a refusal of one of them can come only
    // from the bars in its text.
    v.types = {3, 3, 3, 1, 1, 3, 1, 1};
    for (char c = 'a'; c <= 'z'; ++c) v.tokens.emplace_back(1, c);
    // No digit is in the vocabulary, so the tests use "9" as a byte that cannot be encoded.
    for (char c : std::string(" <>[]|,.:L")) v.tokens.emplace_back(1, c);
    // Gives the single-byte pieces the plain type and leaves the eight types set above alone.
    v.types.resize(v.tokens.size(), 1);
    v.bos_id = 0;
    v.eos_id = 1;
    return make_tokenizer(v);
}

// A piece is refused if it has the control type or if its text has the form <|...|>, and only when
// the text contains it whole. "[word]" is plain and has no bars, so it passes.
TEST(TextPrompting, ControlTokenCheck) {
    const Tokenizer tok = prompt_vocab();
    const std::string long49 = "<|" + std::string(45, 'L') + "|>";
    const std::string long48 = "<|" + std::string(44, 'L') + "|>";
    struct Case {
        std::string text;
        transcribe_status status;
        std::string log;  // expected message when refused
    };
    // The cases cover both reasons for a refusal, the length limit on both sides, unclosed and
    // unknown markers, and a long run of openers that has no closer at all.
    const Case cases[] = {
        {"say <|en|> now", TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "prompt contains the control token \"<|en|>\" (id 2); control tokens are not accepted in prompting text"},
        {"a [word] here", TRANSCRIBE_STATUS_OK, ""},
        {"hello <s> there", TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "prompt contains the control token \"<s>\" (id 0); control tokens are not accepted in prompting text"},
        {"end </s>", TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "prompt contains the control token \"</s>\" (id 1); control tokens are not accepted in prompting text"},
        {"x <|plain|>", TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "prompt contains the control token \"<|plain|>\" (id 4); control tokens are not accepted in prompting text"},
        {"a <ctl> b", TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "prompt contains the control token \"<ctl>\" (id 5); control tokens are not accepted in prompting text"},
        {"<<|en|>", TRANSCRIBE_STATUS_INVALID_ARGUMENT,  // nested openers are each tried
         "prompt contains the control token \"<|en|>\" (id 2); control tokens are not accepted in prompting text"},
        {"x " + long49, TRANSCRIBE_STATUS_OK, ""},  // closer 48 bytes after the opener: not looked up
        {"x " + long48, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "prompt contains the control token \"" + long48 +
             "\" (id 7); control tokens are not accepted in prompting text"},
        {"<|unknown|>", TRANSCRIBE_STATUS_OK, ""},
        {"<|en|", TRANSCRIBE_STATUS_OK, ""},
        {"[<|en|>]", TRANSCRIBE_STATUS_INVALID_ARGUMENT,
         "prompt contains the control token \"<|en|>\" (id 2); control tokens are not accepted in prompting text"},
        {std::string(100000, '<') + "x", TRANSCRIBE_STATUS_OK, ""},
        {"", TRANSCRIBE_STATUS_OK, ""},
    };
    for (const Case & c : cases) {
        // A fresh capture per case, so the line count below covers this case alone.
        LogCapture log;
        // The failure text is cut to 60 characters because one case is 100001 bytes long.
        EXPECT_EQ(check_plain_text(tok, c.text, "prompt"), c.status) << c.text.substr(0, 60);
        if (c.status == TRANSCRIBE_STATUS_OK) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            // Stops the test before lines()[0] is read from an empty list.
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].level, TRANSCRIBE_LOG_ERROR);
            EXPECT_EQ(log.lines()[0].text, c.log);
        }
    }
    // The label names the input; a null text passes.
    LogCapture log;
    EXPECT_EQ(check_plain_text(tok, "<|en|>", "vocabulary"), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(log.lines().size(), 1u);
    // rfind with position 0 looks at the start of the string only, so this tests for a prefix.
    EXPECT_EQ(log.lines()[0].text.rfind("vocabulary contains", 0), 0u);
    // The cast gives the null pointer the type of a C string.
    EXPECT_EQ(check_plain_text(tok, static_cast<const char *>(nullptr), "prefix"), TRANSCRIBE_STATUS_OK);
}

// The check has to see pieces added after loading, even with an id such as 50 that lies beyond the
// two loaded tokens. A marker of the same form that was not added still passes.
TEST(TextPrompting, SpecialPiecesAddedLaterAreChecked) {
    Tokenizer tok;
    ASSERT_EQ(tok.load_decode_only_raw_bytes({"a", "b"}, {}), TRANSCRIBE_STATUS_OK);
    tok.add_special_piece("<|startoftranscript|>", 50);
    EXPECT_EQ(check_plain_text(tok, "a<|startoftranscript|>", "prefix"), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(check_plain_text(tok, "a<|other|>", "prefix"), TRANSCRIBE_STATUS_OK);
}

TEST(TextPrompting, EncodePlain) {
    const Tokenizer tok = prompt_vocab();
    // The leftover id shows that a call replaces the contents of the vector: an empty text must
    // leave it empty.
    std::vector<int32_t> ids = {7};
    EXPECT_EQ(encode_plain(tok, "", ids, "prompt"), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(encode_plain(tok, "ab c", ids, "prompt"), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(tok.decode(ids.data(), static_cast<int32_t>(ids.size())), "ab c");
    ids = {7};
    // The text is refused for its control token, although its bytes all have pieces and could be
    // encoded one by one.
    EXPECT_EQ(encode_plain(tok, "ab <|en|>", ids, "prompt"), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // Here the text passes the control check and the encoder fails, so the caller gets a different
    // status.
    EXPECT_EQ(encode_plain(tok, "ab 9", ids, "prompt"), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);  // no piece for 9
}

TEST(TextPrompting, Terms) {
    // Null and empty entries are skipped, and the rest keep their order.
    const char * vocabulary[] = {"alpha", nullptr, "", "beta", "gamma"};
    transcribe_run_params params{};
    params.vocabulary = vocabulary;
    params.n_vocabulary = 5;
    EXPECT_EQ(terms(&params), (std::vector<std::string>{"alpha", "beta", "gamma"}));
    // The count limits how far the array is read: with 1, "beta" and "gamma" are left out.
    params.n_vocabulary = 1;
    EXPECT_EQ(terms(&params), (std::vector<std::string>{"alpha"}));
    params.n_vocabulary = 0;
    EXPECT_TRUE(terms(&params).empty());
    // A negative count is treated like zero and must not turn into a huge unsigned length.
    params.n_vocabulary = -3;
    EXPECT_TRUE(terms(&params).empty());
    params.n_vocabulary = 5;
    // A null array gives no terms even though the count still says five.
    params.vocabulary = nullptr;
    EXPECT_TRUE(terms(&params).empty());
    EXPECT_TRUE(terms(nullptr).empty());
}

TEST(TextPrompting, Strip) {
    // Whitespace goes from both ends and stays inside the text. The NUL case passes its length of
    // 3, since a plain literal would end at the first NUL.
    const std::pair<std::string, std::string> cases[] = {
        {"  a b \t\n", "a b"},
        {"\v\f\rx\r", "x"},
        {" \t ", ""},
        {"", ""},
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // only the C space class
        {std::string("\0x\0", 3), std::string("\0x\0", 3)},
    };
    for (const auto & [in, want] : cases) EXPECT_EQ(strip(in), want) << testing::PrintToString(in);
}

TEST(TextPrompting, TermsText) {
    const std::vector<std::string> t = {"one", "two", "three"};
    // The three parts are the text before the terms, the separator between them, and the text
    // after them.
    const TermsFormat f{"Terms: ", ", ", "."};
    // With no terms the prefix and the suffix are left out as well, so an empty list costs no
    // tokens.
    EXPECT_EQ(terms_text(t, 0, f), "");
    EXPECT_EQ(terms_text(t, 1, f), "Terms: one.");
    EXPECT_EQ(terms_text(t, 3, f), "Terms: one, two, three.");
    // A count above the number of terms is cut to the three there are.
    EXPECT_EQ(terms_text(t, 9, f), "Terms: one, two, three.");
}

// Terms take precedence over context. If the terms fit, the context gets the rest of the budget
// and keeps its end; if terms have to be dropped, they go from the back of the list and no context
// is kept.
TEST(TextPrompting, FitTermsAndContext) {
    const Tokenizer tok = prompt_vocab();
    struct Case {
        const char * what;
        std::vector<std::string> terms;
        TermsFormat format;
        std::string context;
        // In tokens, which for this vocabulary is the same as bytes.
        int32_t budget;
        // How many terms are kept, counted from the front of the list.
        size_t n_terms;
        std::string kept_terms_text;
        std::string kept_context;  // decoded
        std::string warning;       // empty: none
    };
    // Thirty bytes and so thirty tokens. With six tokens of terms and a budget of 20, the last 14
    // remain, which is the text from index 16 on.
    const std::string ctx30 = "abcdefghijklmnopqrstuvwxyzabcd";
    // In the third case three terms need 12 tokens and two need 8. Two of the 10 tokens are left
    // over, yet the context stays empty because a term was dropped. In "format counts" the prefix,
    // separators and suffix use up budget too: "x:ab, cd." takes 9 tokens, while a third term
    // would make it 13.
    const Case cases[] = {
        {"within budget", {"abcd", "efgh"}, {}, "xyz", 20, 2, "abcdefgh", "xyz", ""},
        {"exactly the budget", {"abcd"}, {}, "xyz", 7, 1, "abcd", "xyz", ""},
        {"terms and context over budget", {"abcd", "efgh", "ijkl"}, {}, "mnopq", 10, 2, "abcdefgh", "",
         "who: dropped 1 of 3 vocabulary terms; kept the last 0 of 5 context tokens (prompt budget: 10 tokens)"},
        {"context cut from the front", {"abc", "def"}, {}, ctx30, 20, 2, "abcdef", ctx30.substr(16),
         "who: kept the last 14 of 30 context tokens (prompt budget: 20 tokens)"},
        {"negative budget", {"abcd", "efgh", "ijkl"}, {}, "mnopq", -5, 0, "", "",
         "who: dropped 3 of 3 vocabulary terms; kept the last 0 of 5 context tokens (prompt budget: 0 tokens)"},
        {"one term too long", {"abcdefghijkl"}, {}, "", 5, 0, "", "",
         "who: dropped 1 of 1 vocabulary terms (prompt budget: 5 tokens)"},
        {"no terms", {}, {}, "abcdef", 4, 0, "", "cdef",
         "who: kept the last 4 of 6 context tokens (prompt budget: 4 tokens)"},
        {"format counts", {"ab", "cd", "ef"}, {"x:", ", ", "."}, "", 10, 2, "x:ab, cd.", "",
         "who: dropped 1 of 3 vocabulary terms (prompt budget: 10 tokens)"},
        {"nothing at all", {}, {}, "", 0, 0, "", "", ""},
    };
    for (const Case & c : cases) {
        LogCapture log;
        FittedPrompt out;
        // A leftover value that the call has to overwrite, also in the cases where no term is
        // kept.
        out.n_terms = 77;
        ASSERT_EQ(fit_terms_and_context(tok, c.terms, c.format, c.context, c.budget, "who", out),
                  TRANSCRIBE_STATUS_OK)
            << c.what;
        EXPECT_EQ(out.n_terms, c.n_terms) << c.what;
        EXPECT_EQ(out.terms_text, c.kept_terms_text) << c.what;
        // The ids must spell the same text as terms_text, so the two results cannot drift apart.
        EXPECT_EQ(tok.decode(out.term_ids.data(), static_cast<int32_t>(out.term_ids.size())), c.kept_terms_text)
            << c.what;
        EXPECT_EQ(tok.decode(out.context_ids.data(), static_cast<int32_t>(out.context_ids.size())), c.kept_context)
            << c.what;
        // A negative budget counts as zero. It is clamped before the conversion, which would
        // otherwise turn -5 into a very large limit.
        const size_t budget = c.budget < 0 ? 0 : static_cast<size_t>(c.budget);
        EXPECT_LE(out.term_ids.size() + out.context_ids.size(), budget) << c.what;
        // Nothing is logged when nothing was dropped. Losses of terms and of context share one
        // warning line.
        if (c.warning.empty()) {
            EXPECT_TRUE(log.lines().empty()) << c.what;
        } else {
            ASSERT_EQ(log.lines().size(), 1u) << c.what;
            EXPECT_EQ(log.lines()[0].level, TRANSCRIBE_LOG_WARN);
            EXPECT_EQ(log.lines()[0].text, c.warning);
        }
    }
}

// The errors of the check and of the encoder come back from the fitting call with their own
// status. Terms are reported as "vocabulary" and context as "prompt", not under the caller's name
// "who".
TEST(TextPrompting, FitRefusals) {
    const Tokenizer tok = prompt_vocab();
    struct Case {
        std::vector<std::string> terms;
        std::string context;
        transcribe_status status;
        std::string label;
    };
    // Byte 0x39 is the digit 9, which has no piece. It fails in a term and in the context alike.
    const Case cases[] = {
        {{"ab", "<|en|>"}, "", TRANSCRIBE_STATUS_INVALID_ARGUMENT, "vocabulary contains"},
        {{"ab"}, "hi <s>", TRANSCRIBE_STATUS_INVALID_ARGUMENT, "prompt contains"},
        {{"a9"}, "", TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "tokenizer.encode: byte 0x39"},
        {{"ab"}, "9", TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "tokenizer.encode: byte 0x39"},
    };
    for (const Case & c : cases) {
        LogCapture log;
        FittedPrompt out;
        // A budget of 100 is more than these texts need, so the failures do not come from fitting.
        EXPECT_EQ(fit_terms_and_context(tok, c.terms, {}, c.context, 100, "who", out), c.status);
        // At least one line is required here, not exactly one; the comparison below looks at the
        // first.
        ASSERT_FALSE(log.lines().empty());
        EXPECT_EQ(log.lines()[0].text.rfind(c.label, 0), 0u) << log.lines()[0].text;
    }
}

}  // namespace
