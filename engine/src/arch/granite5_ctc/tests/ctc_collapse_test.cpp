// The greedy CTC collapse and the result it builds: which frames give tokens
// (first maximum, repeats, blank), each token's softmax probability, the
// token pieces, the white-space normalisation of the text and the segment.
#include <cmath>

#include "granite5_ctc_fixture.h"

namespace granite_test {
namespace {

using gc::CtcToken;

// One frame per class: that class at `hi`, the others at 0.
std::vector<float> frames_of(const std::vector<int32_t> & classes, int32_t V, float hi = 3.0f) {
    // Row t holds the V logits of frame t, the layout ctc_greedy_collapse reads.
    std::vector<float> l(classes.size() * static_cast<size_t>(V), 0.0f);
    for (size_t t = 0; t < classes.size(); ++t) l[t * static_cast<size_t>(V) + static_cast<size_t>(classes[t])] = hi;
    return l;
}

// Each row names the winning class per frame and the expected pairs of id and first frame. In the
// first row, a at frame 1 repeats frame 0 and is dropped, while a at frame 3 follows a blank and
// counts again.
TEST(CtcCollapse, WhichFramesGiveTokens) {
    constexpr int32_t a = 2, b = 3, blank = 1, V = 5;
    struct Row {
        const char * name;
        std::vector<int32_t> classes;
        int32_t blank;
        std::vector<std::pair<int32_t, int32_t>> tokens;  // id, frame
    };
    const std::vector<Row> rows = {
        {"repeat, blank, repeat", {a, a, blank, a, b, b}, blank, {{a, 0}, {a, 3}, {b, 4}}},
        {"blank throughout", {blank, blank, blank}, blank, {}},
        {"no blank between repeats", {a, a, a}, blank, {{a, 0}}},
        {"class 0 is an ordinary class", {0, 0, blank, 0}, blank, {{0, 0}, {0, 3}}},
        {"blank id outside the classes", {a, blank, a}, 9, {{a, 0}, {blank, 1}, {a, 2}}},
    };
    for (const Row & r : rows) {
        const std::vector<float> l = frames_of(r.classes, V);
        // Starts with a leftover token, so a collapse that appended to the list would fail the
        // size check.
        std::vector<CtcToken> out = {{7, 0.5f, 9}};
        gc::ctc_greedy_collapse(l.data(), static_cast<int32_t>(r.classes.size()), V, r.blank, out);
        ASSERT_EQ(out.size(), r.tokens.size()) << r.name;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].id, r.tokens[i].first) << r.name;
            EXPECT_EQ(out[i].frame, r.tokens[i].second) << r.name;
        }
    }
}

// Covers ties, a single class, very large logits and empty input, each with a hand-made logit
// array.
TEST(CtcCollapse, FirstMaximumWinsAndProbabilities) {
    std::vector<CtcToken> out;
    // V = 2 with equal logits, class 0 not the blank: class 0 at 0.5.
    const float tie[2] = {1.5f, 1.5f};
    gc::ctc_greedy_collapse(tie, 1, 2, 1, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 0);
    EXPECT_FLOAT_EQ(out[0].probability, 0.5f);
    // A later equal maximum does not replace the first.
    const float later[4] = {-1.0f, 2.0f, 0.5f, 2.0f};
    gc::ctc_greedy_collapse(later, 1, 4, 0, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 1);
    // The softmax sum with the maximum 2 subtracted from every logit: about 0.050 + 1 + 0.223 + 1
    // = 2.273, so the probability is about 0.44.
    const double z = std::exp(-3.0) + 1.0 + std::exp(-1.5) + 1.0;
    EXPECT_NEAR(out[0].probability, 1.0 / z, 1e-7);
    // V = 1: class 0 everywhere; the blank gives nothing, another blank id
    // one token at frame 0 with probability 1.
    const float one[3] = {0.3f, -2.0f, 7.0f};
    gc::ctc_greedy_collapse(one, 3, 1, 0, out);
    EXPECT_TRUE(out.empty());
    // The blank id 4 is outside the single class, so class 0 is a token, and its three frames
    // collapse into one.
    gc::ctc_greedy_collapse(one, 3, 1, 4, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].frame, 0);
    EXPECT_EQ(out[0].probability, 1.0f);
    // Large logits stay finite.
    const float big[3] = {1000.0f, 990.0f, -1000.0f};
    // exp(1000) overflows even a double, so a finite result needs the maximum subtracted before
    // the exponentials. The third class adds nothing measurable to the sum.
    gc::ctc_greedy_collapse(big, 1, 3, 2, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].probability, 1.0 / (1.0 + std::exp(-10.0)), 1e-6);
    // Nothing to collapse: the list is emptied.
    out = {{1, 1.0f, 1}};
    // Null logits, then no frames, then no classes must each leave an empty list.
    gc::ctc_greedy_collapse(nullptr, 3, 3, 0, out);
    EXPECT_TRUE(out.empty());
    out = {{1, 1.0f, 1}};
    gc::ctc_greedy_collapse(big, 0, 3, 0, out);
    EXPECT_TRUE(out.empty());
    gc::ctc_greedy_collapse(big, 1, 0, 0, out);
    EXPECT_TRUE(out.empty());
}

// Loads a small model with a chosen vocabulary and hands tokens straight to build_result, so these
// tests need no encoder pass and no logits.
class Result : public ::testing::Test {
protected:
    void SetUp() override {
        mw::Plan plan;
        const std::string w = "\xE2\x96\x81";  // the word mark
        // The test rows use positions in this list as token ids: 1 is " the", 4 is two spaces, 5
        // and 6 are tab and line end, 8 is a two-byte letter.
        plan.vocab = {"<blank>", w + "the", w + "cat", "s", w + w, "\t", "\r\n", "\x0B", "\xC3\xA9", "\x0C", w + "on", w + "mat"};
        model_ = load(write_model(dir_, plan));
        // A fatal failure in SetUp makes GoogleTest skip the test body, which would otherwise use
        // a null model.
        ASSERT_TRUE(model_);
        session_ = session(model_.get());
    }
    gc::Granite5CtcSession & s() { return session_of(session_.get()); }
    void build(const std::vector<int32_t> & ids, int64_t duration = 1000) {
        std::vector<CtcToken> tokens;
        // Probabilities rise by 0.25 per position, so a swapped or shifted token shows up.
        for (size_t i = 0; i < ids.size(); ++i) tokens.push_back({ids[i], 0.25f * static_cast<float>(i + 1), static_cast<int32_t>(i)});
        const auto & m = model_of(model_.get());
        gc::build_result(s(), m.tok, m.hp, tokens, duration);
    }
    // Members are destroyed in reverse order: the session goes before its model, and the model
    // before the directory its file was written to.
    TempDir dir_;
    ModelPtr model_;
    SessionPtr session_;
};

// Runs of space, tab, carriage return and line feed become one space and vanish at both ends;
// other bytes stay. The raw text keeps everything, and the segment carries the normalised text.
TEST_F(Result, TextIsTheRawTextWithWhiteSpaceCollapsed) {
    const struct {
        const char * name;
        std::vector<int32_t> ids;
        std::string raw, text;
    } rows[] = {
        {"words", {1, 2, 3}, " the cats", "the cats"},
        {"leading, doubled and trailing blanks", {4, 1, 4, 2, 6}, "   the   cat\r\n", "the cat"},
        {"tab and line ends between words", {1, 5, 6, 2}, " the\t\r\n cat", "the cat"},
        {"vertical tab and form feed are text", {1, 7, 2, 9}, " the\x0B cat\x0C", "the\x0B cat\x0C"},
        {"bytes above 0x7F are text", {10, 8, 11}, " on\xC3\xA9 mat", "on\xC3\xA9 mat"},
        {"white space only", {5, 6}, "\t\r\n", ""},
    };
    for (const auto & r : rows) {
        build(r.ids);
        EXPECT_EQ(s().raw_text, r.raw) << r.name;
        EXPECT_EQ(s().full_text, r.text) << r.name;
        ASSERT_EQ(s().segments.size(), 1u) << r.name;
        EXPECT_EQ(s().segments[0].text, r.text) << r.name;
    }
}

// Token entries carry piece and probability but no times or word, and a single segment spans the
// whole duration.
TEST_F(Result, TokenEntriesAndSegment) {
    s().language = "xx";
    build({1, 4, 3}, 3250);
    ASSERT_EQ(s().tokens.size(), 3u);
    const char * pieces[3] = {" the", "  ", "s"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s().tokens[i].text, pieces[i]) << i;  // each id decoded alone, not normalised
        EXPECT_FLOAT_EQ(s().tokens[i].p, 0.25f * static_cast<float>(i + 1));
        EXPECT_EQ(s().tokens[i].t0_ms, 0);
        EXPECT_EQ(s().tokens[i].t1_ms, 0);
        // -1 stands for no word, in keeping with the empty word list checked below.
        EXPECT_EQ(s().tokens[i].word, -1);
    }
    const auto & seg = s().segments.at(0);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 3250);
    EXPECT_EQ(seg.first_token, 0);
    EXPECT_EQ(seg.n_tokens, 3);
    EXPECT_EQ(seg.n_words, 0);
    EXPECT_TRUE(s().has_result);
    EXPECT_EQ(s().timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_TRUE(s().words.empty());

    // A negative duration ends the segment at 0. The single token also shows that a new result
    // replaces the three tokens of the last one.
    build({2}, -5);
    EXPECT_EQ(s().segments.at(0).t1_ms, 0);
    EXPECT_EQ(s().tokens.size(), 1u);

    // No token: a result without text or segment.
    build({});
    // Earlier builds left tokens, text and a segment in this session, so the checks here also show
    // that they are cleared.
    EXPECT_TRUE(s().has_result);
    EXPECT_EQ(s().timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_TRUE(s().tokens.empty());
    EXPECT_TRUE(s().segments.empty());
    EXPECT_EQ(s().full_text, "");
    EXPECT_EQ(s().raw_text, "");
}

}  // namespace
}  // namespace granite_test
