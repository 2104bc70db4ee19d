// CTC forced alignment: refusals, the strict tie rules and the word form.
#include <gtest/gtest.h>

#include <cmath>

#include "core/ctc_align.h"
#include "env_guard.h"

namespace {

using lexstamp_test::EnvGuard;

// T frames of V logits, each frame peaking (by `peak` over the rest) at the
// given id; -1 leaves the frame flat.
std::vector<float> peaks(const std::vector<int> & ids, int V, float peak = 6.0f) {
    std::vector<float> l(ids.size() * V, 0.0f);
    for (size_t t = 0; t < ids.size(); ++t)
        if (ids[t] >= 0) l[t * V + ids[t]] = peak;
    return l;
}

using Spans = std::vector<CtcSpan>;

TEST(CtcLabels, RefusesBadInput) {
    const auto l = peaks({1, 2, 0}, 4);
    struct Case {
        const char * what;
        const float * logits;
        int T, V;
        std::vector<int32_t> labels;
        int blank;
    } cases[] = {
        {"null logits", nullptr, 3, 4, {1}, 0},
        {"no frames", l.data(), 0, 4, {1}, 0},
        {"no classes", l.data(), 3, 0, {1}, 0},
        {"no labels", l.data(), 3, 4, {}, 0},
        {"label is the blank", l.data(), 3, 4, {1, 0}, 0},
        {"negative label", l.data(), 3, 4, {-1}, 0},
        {"label past V", l.data(), 3, 4, {4}, 0},
        {"blank of V", l.data(), 3, 4, {1}, 4},
        {"negative blank", l.data(), 3, 4, {1}, -1},
        {"more labels than frames", l.data(), 1, 4, {1, 2}, 0},
        {"a repeat needs a blank between", l.data(), 2, 4, {1, 1}, 0},
    };
    for (const auto & c : cases) EXPECT_TRUE(ctc_forced_align_labels(c.logits, c.T, c.V, c.labels, c.blank).empty()) << c.what;
}

TEST(CtcLabels, SpansFollowThePath) {
    struct Case {
        const char * what;
        std::vector<int> frames;  // the peak of each frame
        std::vector<int32_t> labels;
        Spans want;
    } cases[] = {
        {"one frame, one label", {1}, {1}, {{0, 1}}},
        {"direct advance", {1, 2}, {1, 2}, {{0, 1}, {1, 2}}},
        {"a repeat split by a blank", {1, 0, 1}, {1, 1}, {{0, 1}, {2, 3}}},
        {"long labels and blanks", {0, 1, 1, 0, 0, 2, 3, 3, 0}, {1, 2, 3}, {{1, 3}, {5, 6}, {6, 8}}},
    };
    for (const auto & c : cases) {
        const auto l = peaks(c.frames, 4);
        EXPECT_EQ(ctc_forced_align_labels(l.data(), static_cast<int>(c.frames.size()), 4, c.labels, 0), c.want) << c.what;
    }
}

// Flat logits make every path equally likely; the strict rules decide:
// stay beats an equal advance, advance beats an equal skip, and an equal
// end goes to the final blank.
TEST(CtcLabels, StrictTieRules) {
    const std::vector<float> flat(3 * 5, 0.0f);
    EXPECT_EQ(ctc_forced_align_labels(flat.data(), 2, 5, {1}, 0), (Spans{{0, 1}}));
    EXPECT_EQ(ctc_forced_align_labels(flat.data(), 3, 5, {1, 2}, 0), (Spans{{0, 1}, {1, 2}}));
    EXPECT_EQ(ctc_forced_align_labels(flat.data(), 3, 5, {1, 1}, 0), (Spans{{0, 1}, {2, 3}}));
}

TEST(CtcWords, TokenisesCharactersKeepingTheWordsCase) {
    // Vocabulary: blank, "|", and letters.
    const std::vector<std::string> vocab{"<b>", "|", "h", "e", "l", "o", "w", "r", "d"};
    const int V = 9;
    // h e l _ l o | w o r l d
    const auto l = peaks({2, 3, 4, 0, 4, 5, 1, 6, 5, 7, 4, 8}, V);
    const float spf = 0.08f;
    const auto words = ctc_forced_align(l.data(), 12, V, {"Hello", "world"}, vocab, 0, spf);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].word, "Hello");
    EXPECT_FLOAT_EQ(words[0].start, 0.0f);
    EXPECT_FLOAT_EQ(words[0].end, 6 * spf);
    ASSERT_EQ(words[0].pieces.size(), 5u);
    EXPECT_EQ(words[0].pieces[0].piece, "H");
    EXPECT_EQ(words[0].pieces[4].piece, "o");
    EXPECT_FLOAT_EQ(words[0].pieces[3].start, 4 * spf);
    EXPECT_FLOAT_EQ(words[1].start, 7 * spf);
    EXPECT_FLOAT_EQ(words[1].end, 12 * spf);

    // A word with no known character keeps its place with zero times.
    const auto l2 = peaks({2, 3, 4, 0, 4, 5, 1, 0}, V);
    const auto with_unknown = ctc_forced_align(l2.data(), 8, V, {"hello", "ÿÿ"}, vocab, 0, spf);
    ASSERT_EQ(with_unknown.size(), 2u);
    EXPECT_EQ(with_unknown[1].word, "ÿÿ");
    EXPECT_EQ(with_unknown[1].start, 0.0f);
    EXPECT_EQ(with_unknown[1].end, 0.0f);
    EXPECT_TRUE(with_unknown[1].pieces.empty());

    // No labels at all: every word at zero, no search.
    const auto none = ctc_forced_align(l.data(), 12, V, {"xyz"}, vocab, 0, spf);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].end, 0.0f);
}

TEST(CtcWords, RefusesBadInput) {
    const std::vector<std::string> vocab{"<b>", "a"};
    const auto l = peaks({1, 0}, 2);
    EXPECT_TRUE(ctc_forced_align(l.data(), 2, 2, {"a"}, vocab, 0, 0.0f).empty());
    EXPECT_TRUE(ctc_forced_align(l.data(), 2, 2, {"a"}, vocab, 0, NAN).empty());
    EXPECT_TRUE(ctc_forced_align(l.data(), 2, 2, {"a"}, vocab, 0, INFINITY).empty());
    EXPECT_TRUE(ctc_forced_align(l.data(), 2, 2, {}, vocab, 0, 0.1f).empty());
    EXPECT_TRUE(ctc_forced_align(l.data(), 2, 2, {"a"}, {"<b>", "a", "b"}, 0, 0.1f).empty());  // vocabulary larger than V
    EXPECT_TRUE(ctc_forced_align(l.data(), 1, 2, {"aa"}, vocab, 0, 0.1f).empty());           // no path
}

// The optimised path (parallel emission rows, banded search) gives the
// plain path's words.
TEST(CtcWords, OptimisedPathMatchesThePlainOne) {
    std::vector<std::string> vocab{"<b>", "|"};
    for (char c = 'a'; c <= 'z'; ++c) vocab.emplace_back(1, c);
    const int V = static_cast<int>(vocab.size());
    std::vector<float> l(200 * V);
    uint32_t s = 7;
    for (float & x : l) {
        s = s * 1664525u + 1013904223u;
        x = static_cast<float>(s >> 8) / static_cast<float>(1 << 24) * 4.0f;
    }
    const std::vector<std::string> words{"the", "quick", "brown", "fox", "jumps"};
    const auto plain = ctc_forced_align(l.data(), 200, V, words, vocab, 0, 0.04f);
    ASSERT_EQ(plain.size(), words.size());
    for (const char * serial : {"0", "1"}) {
        EnvGuard opt("BRENVOX_CTC_ALIGN_OPT", "1");
        EnvGuard ser("BRENVOX_CTC_ALIGN_SERIAL", serial);
        const auto fast = ctc_forced_align(l.data(), 200, V, words, vocab, 0, 0.04f);
        ASSERT_EQ(fast.size(), plain.size()) << serial;
        for (size_t i = 0; i < plain.size(); ++i) {
            EXPECT_EQ(fast[i].start, plain[i].start) << serial << " " << i;
            EXPECT_EQ(fast[i].end, plain[i].end) << serial << " " << i;
            EXPECT_EQ(fast[i].pieces.size(), plain[i].pieces.size());
        }
    }
}

}  // namespace
