// Host-side decoding of sensevoice log-probabilities: the greedy collapse,
// language-tag detection, special-token filtering, the segment, and the query
// rows chosen from the run parameters.
#include <functional>

#include "sensevoice_fixture.h"

namespace sensevoice_test {
namespace {

// One frame per class index: that class at 0, every other at -5.
std::vector<float> frames_of(const std::vector<int32_t> & classes, int32_t V) {
    // Zero is the largest value in a row, so the greedy choice in frame t is classes[t]. The rows
    // are not normalised: their probabilities don't sum to one, which picking the largest value
    // doesn't need.
    std::vector<float> lp(classes.size() * static_cast<size_t>(V), -5.0f);
    for (size_t t = 0; t < classes.size(); ++t) lp[t * static_cast<size_t>(V) + static_cast<size_t>(classes[t])] = 0.0f;
    return lp;
}

// Feeds hand-made log-probabilities straight to the decoder, so no audio or encoder run is
// involved. The small model file is still needed for its vocabulary and hyperparameters.
class Decode : public ::testing::Test {
protected:
    void SetUp() override {
        model_ = load(write_model(dir_, mw::Plan{}));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use the
        // model and session without checking them again.
        ASSERT_TRUE(model_);
        session_ = session(model_.get());
    }
    const sv::SenseVoiceModel & m() const { return model_of(model_.get()); }
    sv::SenseVoiceSession & s() { return session_of(session_.get()); }
    int32_t V() const { return m().hp.vocab_size; }

    // Decodes the class sequence as one utterance of n_samples.
    void decode(const std::vector<int32_t> & classes, const char * language = nullptr, bool keep_special = false,
                int32_t n_samples = 16000) {
        // The language goes to the decoder as its own argument and is not set in rp, so a test
        // that needs one has to pass it to this helper.
        transcribe_run_params rp;
        transcribe_run_params_init(&rp);
        rp.keep_special_tokens = keep_special;
        // Tests call decode several times on one session; without this, results of the earlier
        // call could mix with the new ones.
        s().clear_result();
        const std::vector<float> lp = frames_of(classes, V());
        sv::decode_and_populate(s(), m(), &rp, lp.data(), static_cast<int32_t>(classes.size()), V(), language,
                                n_samples);
    }
    std::vector<int32_t> token_ids() {
        std::vector<int32_t> ids;
        for (const auto & t : s().tokens) ids.push_back(t.id);
        return ids;
    }

    // Members are destroyed in reverse order: the session goes before the model it was made from,
    // and the folder with the model file goes last.
    TempDir dir_;
    ModelPtr model_;
    SessionPtr session_;
};

TEST_F(Decode, GreedyCollapse) {
    struct Row {
        const char * name;
        std::vector<int32_t> classes;
        std::vector<int32_t> tokens;
    };
    // In the first row the second 5 repeats the frame before it and is dropped. The blank (class
    // 0) then breaks the run, so the next 5 counts again, and 7 7 gives one 7: the result is 5, 5,
    // 7.
    const std::vector<Row> rows = {
        {"blank resets the repeat", {0, 5, 5, 0, 5, 7, 7}, {5, 5, 7}},
        {"repeats without blank collapse", {15, 15, 15, 16, 16}, {15, 16}},
        {"only blanks", {0, 0, 0}, {}},
        {"leading and trailing blanks", {0, 16, 0, 0, 17, 0}, {16, 17}},
    };
    for (const Row & r : rows) {
        decode(r.classes);
        EXPECT_EQ(token_ids(), r.tokens) << r.name;
        // An utterance without tokens must not be marked as having a result.
        EXPECT_EQ(s().has_result, !r.tokens.empty()) << r.name;
    }
    // Equal values in a frame: the lowest class wins.
    std::vector<float> tie(static_cast<size_t>(V()), -5.0f);
    // Classes 9 and 15 share the top value, so the expected token 9 fixes the order in which ties
    // are settled.
    tie[9] = tie[15] = 0.0f;
    s().clear_result();
    sv::decode_and_populate(s(), m(), nullptr, tie.data(), 1, V(), nullptr, 16000);
    EXPECT_EQ(token_ids(), std::vector<int32_t>{9});
    // One class: every frame is the blank.
    s().clear_result();
    // With a vocabulary of one, the three frames read just the first three floats of tie, and
    // class 0 is the only candidate in each.
    sv::decode_and_populate(s(), m(), nullptr, tie.data(), 3, 1, nullptr, 16000);
    EXPECT_FALSE(s().has_result);
    EXPECT_TRUE(s().segments.empty());
}

TEST_F(Decode, LanguageOfTheLeadingTag) {
    using mw::kEn, mw::kZh, mw::kNoSpeech, mw::kNeutral, mw::kHello, mw::kJa;
    struct Row {
        const char * name;
        std::vector<int32_t> classes;
        const char * language;
        std::string detected;
    };
    // A language is reported only if none was asked for (null, empty or auto) and the very first
    // token is a language tag. A tag in second place, after an emotion tag or a word, doesn't
    // count, and the nospeech tag gives no language.
    const std::vector<Row> rows = {
        {"no language asked", {kEn, kNeutral, kHello}, nullptr, "en"},
        {"empty code", {kZh, kHello}, "", "zh"},
        {"auto", {kJa, kHello}, "auto", "ja"},
        {"language asked", {kEn, kHello}, "ja", ""},
        {"nospeech tag", {kNoSpeech, kHello}, nullptr, ""},
        {"emotion tag first", {kNeutral, kEn, kHello}, nullptr, ""},
        {"word first", {kHello, kEn}, nullptr, ""},
    };
    for (const Row & r : rows) {
        decode(r.classes, r.language);
        EXPECT_EQ(s().language, r.detected) << r.name;
    }
}

TEST_F(Decode, TextRawTextTokensAndSegment) {
    using mw::kEn, mw::kNeutral, mw::kSpeech, mw::kWithItn, mw::kHello;
    // Seven frames give six tokens, as the blank before class 16 yields none. The four tags stay
    // in the token list and raw text but are left out of the full text, which also loses the
    // leading space of " hello".
    const std::vector<int32_t> seq = {kEn, kNeutral, kSpeech, kWithItn, kHello, 0, 16};
    decode(seq);
    EXPECT_EQ(s().full_text, "hello world");
    EXPECT_EQ(s().raw_text, "<|en|><|NEUTRAL|><|Speech|><|withitn|> hello world");
    ASSERT_EQ(s().tokens.size(), 6u);
    EXPECT_EQ(s().tokens[0].text, "<|en|>");
    EXPECT_EQ(s().tokens[4].text, " hello");
    for (const auto & t : s().tokens) {
        EXPECT_EQ(t.p, 0.0f);
        EXPECT_EQ(t.t0_ms, 0);
        EXPECT_EQ(t.t1_ms, 0);
        EXPECT_EQ(t.word, -1);
    }
    ASSERT_EQ(s().segments.size(), 1u);
    EXPECT_EQ(s().segments[0].text, "hello world");
    // The segment counts the tag tokens too, so the number is 6 although its text shows two words.
    EXPECT_EQ(s().segments[0].n_tokens, 6);
    EXPECT_EQ(s().segments[0].n_words, 0);
    EXPECT_EQ(s().timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
    EXPECT_TRUE(s().has_result);

    // Keeping special tokens switches the filter off, so both texts become the same.
    decode(seq, nullptr, true);
    EXPECT_EQ(s().full_text, "<|en|><|NEUTRAL|><|Speech|><|withitn|> hello world");
    EXPECT_EQ(s().raw_text, s().full_text);

    // Only tags: the text is empty, the raw text keeps them.
    decode({kEn, kNeutral});
    EXPECT_EQ(s().full_text, "");
    EXPECT_EQ(s().raw_text, "<|en|><|NEUTRAL|>");
}

TEST_F(Decode, SegmentEndRoundsToTheNearestMillisecond) {
    const struct {
        int32_t samples;
        int64_t end_ms;
    } rows[] = {{16000, 1000}, {16007, 1000}, {16008, 1001}, {8, 1}, {7, 0}, {496000, 31000}};
    // At 16 samples per millisecond, 16007 samples are 1000.44 ms and round down, while 16008 are
    // exactly 1000.5 ms and round up. Likewise 8 samples give 1 and 7 give 0.
    for (const auto & r : rows) {
        decode({mw::kHello}, nullptr, false, r.samples);
        ASSERT_EQ(s().segments.size(), 1u);
        EXPECT_EQ(s().segments[0].t1_ms, r.end_ms) << r.samples;
    }
}

TEST_F(Decode, QueryRowsFromTheRunParameters) {
    const sv::SenseVoiceHParams & hp = m().hp;
    // Codes match case-sensitively, so "EN" falls back to the automatic row, as does a language
    // without a row of its own such as "de".
    const struct {
        const char * code;
        int32_t row;
    } langs[] = {{nullptr, hp.lang_auto}, {"", hp.lang_auto},      {"auto", hp.lang_auto}, {"zh", hp.lang_zh},
                 {"en", hp.lang_en},      {"yue", hp.lang_yue},    {"ja", hp.lang_ja},     {"ko", hp.lang_ko},
                 {"nospeech", hp.lang_nospeech}, {"EN", hp.lang_auto}, {"de", hp.lang_auto}};
    // The fallback text is needed because a null char pointer must not be streamed into the
    // failure message.
    for (const auto & l : langs) EXPECT_EQ(sv::resolve_lid_idx(hp, l.code), l.row) << (l.code ? l.code : "(null)");

    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    EXPECT_EQ(sv::resolve_textnorm_idx(hp, nullptr), hp.withitn);
    // Only itn 1 selects the row without inverse text normalisation; 0, 2 and null parameters
    // select the row with it.
    for (const auto & [itn, row] : std::vector<std::pair<int32_t, int32_t>>{{0, hp.withitn}, {1, hp.woitn}, {2, hp.withitn}}) {
        rp.itn = itn;
        EXPECT_EQ(sv::resolve_textnorm_idx(hp, &rp), row) << itn;
    }
}

}  // namespace
}  // namespace sensevoice_test
