// Cleaning the engine's text and building the word list.
#include <gtest/gtest.h>

#include "engine/transcript_text.h"

namespace engine {
// Lets gtest print a word readably when a comparison fails. It has to stand in the namespace of
// DecodedWord, where argument-dependent lookup finds it.
std::ostream & operator<<(std::ostream & o, const DecodedWord & w) { return o << w.text << "[" << w.t0 << "," << w.t1 << "]"; }
}  // namespace engine

namespace {

using engine::DecodedWord;

TEST(TranscriptText, Clean) {
    // A removed tag leaves a word break, so "a[SOUND]b" becomes "a b" and not "ab". Square
    // brackets go only for certain tags: [applause] stays. A span ends at the first closing mark,
    // which is why "((nested) rest) x" keeps "rest) x", and an opening mark without a closing one
    // stays as text. The no-break and the ideographic space count as white space too.
    const std::pair<const char *, const char *> cases[] = {
        {"hello [MUSIC] world (inaudible) *sigh* ok", "hello world ok"},
        {"[BLANK_AUDIO]", ""},
        {"a[SOUND]b[NOISE]c[SILENCE]d", "a b c d"},
        {"keep [applause] here", "keep [applause] here"},
        {"open (never closed here", "open (never closed here"},
        {"(a) b (c", "b (c"},
        {"one *two* three * four", "one three * four"},
        {"  spaced\tout \n text  ", "spaced out text"},
        {"a\u00a0b\u3000c", "a b c"},
        {"((nested) rest) x", "rest) x"},
    };
    for (const auto & [in, want] : cases) EXPECT_EQ(engine::clean(in), want) << in;
}

// Unlike clean, this puts no space where a span was. With the same mark for both ends, pairs are
// taken from the left: "*a*" goes and the third star, left without a partner, stays.
TEST(TranscriptText, StripSpans) {
    EXPECT_EQ(engine::strip_spans("a(b)c(d)e", '(', ')'), "ace");
    EXPECT_EQ(engine::strip_spans("a)b(c", '(', ')'), "a)b(c");
    EXPECT_EQ(engine::strip_spans("*a*b*c", '*', '*'), "b*c");
    EXPECT_EQ(engine::strip_spans("", '(', ')'), "");
}

TEST(TranscriptText, DroppedWords) {
    // A word is dropped when it is enclosed as a whole, even around nothing, as in "[]" or "**". A
    // lone "*" is kept, since one character cannot be both ends. Here [laughter] goes although
    // clean keeps a tag such as [applause].
    const std::pair<const char *, bool> cases[] = {
        {"", true},       {"[laughter]", true}, {"(cough)", true}, {"**", true}, {"*sigh*", true},
        {"[]", true},     {"*", false},         {"[", false},      {"(", false}, {"]", false},
        {"hello", false}, {"[x", false},        {"x]", false},     {"*a", false}, {"é", false},
    };
    for (const auto & [w, dropped] : cases) EXPECT_EQ(engine::dropped_word(w), dropped) << "'" << w << "'";
}

TEST(TranscriptText, EngineWordsAreTrimmedAndFiltered) {
    harlune::Transcript t;
    // The words that remain keep their own times: "*" still starts at 320, and the gap left by the
    // dropped words is not closed.
    t.words = {{" hello ", 0, 100}, {"[laughter]", 100, 200}, {"(cough)", 200, 300}, {"**", 300, 310},
               {"  ", 310, 320},    {"*", 320, 330},          {"[", 330, 340},     {"world", 340, 400}};
    t.segments = {{"ignored when words exist", 0, 400}};
    const std::vector<DecodedWord> want = {{"hello", 0, 100}, {"*", 320, 330}, {"[", 330, 340}, {"world", 340, 400}};
    EXPECT_EQ(engine::words_of(t), want);
}

TEST(TranscriptText, SegmentsShareTheirTimeWithoutEngineWords) {
    struct Case {
        const char * name;
        std::vector<harlune::Segment> segments;
        std::vector<DecodedWord> want;
    };
    // Each segment's time is divided evenly among its words, tags included, and tags are dropped
    // only afterwards. "[laughter] hello world" over 600 ms gives 200 ms each, so hello starts at
    // 1200. Bounds are worked out from the segment's start, so rounding does not add up: 100 ms
    // over three words gives 33, 66 and 100. For the empty span, 1 ms over two words puts the
    // middle bound at 500 + 1/2, which truncates to 500.
    const Case cases[] = {
        {"a tag keeps its slot", {{"[laughter] hello world", 1000, 1600}}, {{"hello", 1200, 1400}, {"world", 1400, 1600}}},
        {"uneven shares truncate", {{"a b c", 0, 100}}, {{"a", 0, 33}, {"b", 33, 66}, {"c", 66, 100}}},
        {"an empty span counts as 1 ms", {{"x y", 500, 500}}, {{"x", 500, 500}, {"y", 500, 501}}},
        {"several segments", {{"one", 0, 10}, {"two three", 10, 30}}, {{"one", 0, 10}, {"two", 10, 20}, {"three", 20, 30}}},
        {"a blank segment", {{"   ", 0, 10}}, {}},
        {"negative start", {{"a b", -100, 100}}, {{"a", -100, 0}, {"b", 0, 100}}},
        {"nothing", {}, {}},
    };
    for (const Case & c : cases) {
        harlune::Transcript t;
        t.segments = c.segments;
        EXPECT_EQ(engine::words_of(t), c.want) << c.name;
    }
}

}  // namespace
