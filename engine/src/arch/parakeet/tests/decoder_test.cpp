// The greedy decoders on chosen head weights and chosen encoder frames, and
// the tokens, words and times built from their output.
#include "arch/parakeet/parakeet_run.h"
#include "heads.h"

namespace parakeet_test {
namespace {

using transcribe::parakeet::ParakeetModel;
using transcribe::parakeet::ParakeetSession;
using transcribe::parakeet::TdtToken;

// Feeds hand-made encoder frames to models whose head weights are planned, so that the token,
// frame and duration of each step are known beforehand. Head loads such a model and decode() sends
// frames through decode_and_populate, which leaves both the raw tokens and the words, segments and
// text built from them in the session. The tests read these back with raw() and words(). The
// result-building tests skip the decoder and put raw tokens into the session themselves. Members
// are destroyed in reverse order, so the session goes before the model it came from.
struct Head {
    TempDir dir;
    Loaded loaded;
    SessionPtr session;

    // setup changes the plan before the model is written, and keys can add metadata to the file,
    // such as another symbol limit.
    template <typename Setup, typename Keys>
    Head(Setup setup, Keys keys) {
        pk::Plan plan;
        setup(plan);
        loaded = write_and_load(dir, plan, keys);
        // EXPECT rather than ASSERT, because a fatal assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(loaded.status, TRANSCRIBE_STATUS_OK);
        if (loaded.model) session = new_session(loaded.model.get());
    }
    template <typename Setup>
    explicit Head(Setup setup) : Head(setup, [](modelwriter::GgufBuilder &) {}) {}

    const ParakeetModel & model() const { return *loaded.pk(); }
    ParakeetSession & s() { return *dynamic_cast<ParakeetSession *>(session.get()); }

    // enc holds the frames one after another, kD values each; the frame count is worked out from
    // its size, so 8 frames of 16 values are 128 floats.
    transcribe_status decode(const std::vector<float> & enc, int32_t timestamps = TRANSCRIBE_TIMESTAMPS_AUTO,
                             bool keep_special = false) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.timestamps = timestamps;
        p.keep_special_tokens = keep_special;
        // One Head serves several decodes, so what the last one left is cleared first.
        s().clear_result();
        return transcribe::parakeet::decode_and_populate(s(), model(), p, enc.data(),
                                                         static_cast<int32_t>(enc.size() / kD), kD, -1, nullptr);
    }
};

// A raw token without its probability, so that whole sequences can be compared exactly.
struct Tok {
    int32_t id, frame, duration;
};

std::vector<Tok> raw(const ParakeetSession & s) {
    std::vector<Tok> out;
    for (const TdtToken & t : s.raw_tokens) out.push_back({t.id, t.frame, t.duration});
    return out;
}

bool operator==(const Tok & a, const Tok & b) { return a.id == b.id && a.frame == b.frame && a.duration == b.duration; }
// Lets a failed comparison print tokens in short form: id 1 at frame 0 with duration 2 reads {1 @0
// +2}.
std::ostream & operator<<(std::ostream & o, const Tok & t) {
    return o << "{" << t.id << " @" << t.frame << " +" << t.duration << "}";
}

// A word's text and its times in milliseconds; its token count is checked apart from this.
struct Word {
    std::string text;
    int64_t t0, t1;
    bool operator==(const Word & o) const { return text == o.text && t0 == o.t0 && t1 == o.t1; }
};
std::ostream & operator<<(std::ostream & o, const Word & w) { return o << w.text << "[" << w.t0 << "," << w.t1 << "]"; }

std::vector<Word> words(const transcribe_session & s) {
    std::vector<Word> out;
    for (const auto & w : s.words) out.push_back({w.text, w.t0_ms, w.t1_ms});
    return out;
}

TEST(TdtDecoder, PlannedTokensDurationsAndWordTimes) {
    Head h(tdt_head);
    // The frames at 1, 5 and 6 would say "mat" but are jumped over.
    const auto enc = frames({frame({0}), frame({7}), frame({1}), frame({2}), frame({3}), frame({7}), frame({7}),
                             frame({4})});
    ASSERT_EQ(h.decode(enc), TRANSCRIBE_STATUS_OK);
    // Token 1 at frame 0 lasts 2 and lands on frame 2. Tokens 2 and 3 move one frame each to frame
    // 4, where a blank of duration 3 jumps to frame 7 for token 4.
    EXPECT_EQ(raw(h.s()), (std::vector<Tok>{{1, 0, 2}, {2, 2, 1}, {3, 3, 1}, {4, 7, 1}}));
    // A frame is 80 ms. "cats" joins the tokens at frames 2 and 3, so it runs from 2 x 80 = 160 to
    // 4 x 80 = 320.
    EXPECT_EQ(words(h.s()), (std::vector<Word>{{"the", 0, 160}, {"cats", 160, 320}, {"sat", 560, 640}}));
    EXPECT_EQ(h.s().full_text, "the cats sat");
    ASSERT_EQ(h.s().segments.size(), 1u);
    EXPECT_EQ(h.s().segments[0].t0_ms, 0);
    EXPECT_EQ(h.s().segments[0].t1_ms, 640);
    EXPECT_EQ(h.s().segments[0].n_words, 3);
    EXPECT_EQ(h.s().segments[0].n_tokens, 4);
    EXPECT_EQ(h.s().timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
    // A planned token should win clearly, not by a narrow margin.
    for (const auto & t : h.s().tokens) EXPECT_GT(t.p, 0.5f);
}

TEST(TdtDecoder, FrameAdvanceRules) {
    struct Case {
        const char * name;
        std::vector<float> enc;
        std::vector<Tok> want;
    };
    // Token 5 never advances by itself, so it comes ten times at frame 0; only then does the limit
    // push the decoder on to frame 1, where token 4 follows.
    std::vector<Tok> ten_on(10, Tok{5, 0, 0});
    ten_on.push_back({4, 1, 1});
    const Case cases[] = {
        // A token of duration 0 is emitted at most max_symbols (10) times at one frame.
        {"zero-duration token", frames({frame({5}), frame({4})}), ten_on},
        // A blank of duration 0 moves on by one frame.
        {"zero-duration blank", frames({frame({6}), frame({4})}), {{4, 1, 1}}},
        // Equal logits: the lowest token and the lowest duration index win.
        {"ties", frames({frame({0, 7})}), {{1, 0, 2}}},
        // A blank of duration 3 skips three frames without emitting.
        {"blank skips", frames({frame({3}), frame({4}), frame({4}), frame({4})}), {{4, 3, 1}}},
    };
    Head h(tdt_head);
    for (const Case & c : cases) {
        ASSERT_EQ(h.decode(c.enc), TRANSCRIBE_STATUS_OK) << c.name;
        EXPECT_EQ(raw(h.s()), c.want) << c.name;
    }
}

TEST(TdtDecoder, SymbolBudgets) {
    {
        // Per frame with no symbols allowed: a zero-duration blank never moves on.
        Head h(tdt_head, [](modelwriter::GgufBuilder & b) { b.u32("stt.parakeet.tdt.max_symbols", 0); });
        LogCapture log;
        // The iteration cap turns what would be an endless loop into an error status.
        EXPECT_EQ(h.decode(frames({frame({6}), frame({6})})), TRANSCRIBE_STATUS_BACKEND_ERROR);
        EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                                 "parakeet decoder: hit iteration cap (1056) — pathological logits or loop bug"));
    }
    {
        // Global budget of max_symbols x frames steps: stops early and succeeds.
        Head h(tdt_head, [](modelwriter::GgufBuilder & b) {
            // 1 symbol x 3 frames gives 3 steps. Token 5 has duration 0, so all three are spent at
            // frame 0 and the later frames are not reached. The limit of 1 does not hold per frame
            // in this mode, or frame 0 would give one token.
            b.u32("stt.parakeet.tdt.max_symbols", 1).str("stt.parakeet.tdt.symbol_budget", "global");
        });
        ASSERT_EQ(h.decode(frames({frame({5}), frame({5}), frame({5})})), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(raw(h.s()), (std::vector<Tok>{{5, 0, 0}, {5, 0, 0}, {5, 0, 0}}));
    }
    {
        // Global budget with no symbols: nothing, and no error.
        Head h(tdt_head, [](modelwriter::GgufBuilder & b) {
            b.u32("stt.parakeet.tdt.max_symbols", 0).str("stt.parakeet.tdt.symbol_budget", "global");
        });
        ASSERT_EQ(h.decode(frames({frame({0})})), TRANSCRIBE_STATUS_OK);
        EXPECT_TRUE(h.s().raw_tokens.empty());
        // A successful decode without tokens still leaves the result flag unset.
        EXPECT_FALSE(h.s().has_result);
    }
}

TEST(RnntDecoder, PlannedTokensWithoutRepeats) {
    Head h(rnnt_head);
    // The second frame asks for the token just emitted: the predictor says blank.
    const auto enc = frames({frame({0}), frame({0}), frame({1}), frame({}), frame({2}), frame({3})});
    ASSERT_EQ(h.decode(enc), TRANSCRIBE_STATUS_OK);
    // This head has no durations, so each token counts as one frame. The tokens stand at frames 0,
    // 2, 4 and 5; frames 1 and 3 give blanks.
    EXPECT_EQ(raw(h.s()), (std::vector<Tok>{{1, 0, 1}, {2, 2, 1}, {3, 4, 1}, {4, 5, 1}}));
    // "cats" starts with the token at frame 2 and ends after the one at frame 4, so the blank at
    // frame 3 lies inside the word: 160 to 5 x 80 = 400.
    EXPECT_EQ(words(h.s()), (std::vector<Word>{{"the", 0, 80}, {"cats", 160, 400}, {"sat", 400, 480}}));
    EXPECT_EQ(h.s().full_text, "the cats sat");
}

TEST(CtcDecoder, CollapsesRepeatsAndBlanks) {
    Head h(ctc_head);
    const auto enc = frames({frame({0}), frame({0}), frame({}), frame({0}), frame({1}), frame({2}), frame({3})});
    ASSERT_EQ(h.decode(enc), TRANSCRIBE_STATUS_OK);
    // Frames 0 and 1 form one run, reported at its first frame with duration 1. The blank at frame
    // 2 ends the run, so the same token at frame 3 counts again.
    EXPECT_EQ(raw(h.s()), (std::vector<Tok>{{1, 0, 1}, {1, 3, 1}, {2, 4, 1}, {3, 5, 1}, {4, 6, 1}}));
    EXPECT_EQ(words(h.s()),
              (std::vector<Word>{{"the", 0, 80}, {"the", 240, 320}, {"cats", 320, 480}, {"sat", 480, 560}}));
    // A run of one token is one token.
    ASSERT_EQ(h.decode(frames({frame({0}), frame({0}), frame({0})})), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(raw(h.s()), (std::vector<Tok>{{1, 0, 1}}));
    // Confidence is the token's probability.
    const double e5 = std::exp(5.0), e1 = std::exp(1.0);
    // Softmax over 13 logits: the token's 5, one other of 1, and eleven zeros that add 1 each.
    // That is 148.4 / 162.1, about 0.915.
    EXPECT_NEAR(h.s().tokens[0].p, e5 / (e5 + e1 + 11.0), 1e-5);
}

TEST(Decoders, RefuseEmptyOrMismatchedInput) {
    for (auto setup : {tdt_head, rnnt_head, ctc_head}) {
        Head h(setup);
        std::vector<TdtToken> out;
        const auto & w = h.model().decoder;
        const auto enc = frames({frame({0})});
        using transcribe::parakeet::decode_ctc_greedy;
        using transcribe::parakeet::decode_rnnt_greedy;
        using transcribe::parakeet::decode_tdt_greedy;
        // The three decoders share one signature, so the checks below run unchanged on whichever
        // fits the head.
        auto decode = w.head_kind == 0 ? decode_tdt_greedy : w.head_kind == 1 ? decode_rnnt_greedy : decode_ctc_greedy;
        EXPECT_EQ(decode(w, nullptr, 1, kD, 1, out), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(decode(w, enc.data(), 0, kD, 1, out), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        LogCapture log;
        // Two frames of 8 values fill the same 16 floats as one frame of 16, so the width alone is
        // wrong.
        EXPECT_EQ(decode(w, enc.data(), 2, kD / 2, 1, out), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        // The capture starts after the null and zero-frame calls, so this counts the errors of the
        // mismatch alone.
        EXPECT_EQ(log.errors().size(), 1u);
        EXPECT_NE(log.errors().at(0).find("enc d_model mismatch (got 8, expected 16)"), std::string::npos);
        EXPECT_TRUE(out.empty());
    }
}

TEST(Decoders, ArgmaxAndConfidence) {
    using transcribe::parakeet::argmax_first;
    using transcribe::parakeet::token_confidence;
    const float one[] = {3.0f};
    const float tie[] = {1.0f, 4.0f, 4.0f, 2.0f};
    EXPECT_EQ(argmax_first(one, 1), 0);
    // Indexes 1 and 2 both hold 4; the first wins.
    EXPECT_EQ(argmax_first(tie, 4), 1);
    const float peaked[] = {0.0f, 200.0f, 0.0f, 0.0f};
    const float flat[] = {0.5f, 0.5f, 0.5f, 0.5f};
    EXPECT_NEAR(token_confidence(peaked, 4), 1.0f, 1e-6);
    // Confidence measures how peaked the whole distribution is. Four equal logits give 0, where
    // the winner's plain probability would be 0.25.
    EXPECT_NEAR(token_confidence(flat, 4), 0.0f, 1e-6);
    // A single entry is also an even distribution, yet it must give full confidence.
    EXPECT_EQ(token_confidence(one, 1), 1.0f);
}

// Results built from raw tokens.
struct ResultCase {
    const char * name;
    // In the order id, probability, frame, duration.
    std::vector<TdtToken> raw;
    int32_t timestamps;
    bool keep_special;
    // Empty when the asked granularity drops the tokens.
    std::vector<std::pair<int64_t, int64_t>> token_times;
    std::vector<Word> words;
    std::string text;
};

TEST(ResultBuilding, TokensWordsAndGranularity) {
    // Times are frame x 80 and (frame + duration) x 80: frame 3 with duration 2 gives 240 to 400.
    // In the word-mark case, id 9 adds no letters but does set the start of its word, so "ting"
    // begins at 80, not at the 160 of its own token.
    const ResultCase cases[] = {
        {"times at 80 ms per frame", {{1, 0.9f, 0, 2}, {5, 0.9f, 3, 2}}, TRANSCRIBE_TIMESTAMPS_AUTO, false,
         {{0, 160}, {240, 400}}, {{"the", 0, 160}, {"on", 240, 400}}, "the on"},
        {"a bare word mark opens a word; the first token never closes one", {{3, 1, 0, 1}, {9, 1, 1, 1}, {10, 1, 2, 1}},
         TRANSCRIBE_TIMESTAMPS_AUTO, false, {{0, 80}, {80, 160}, {160, 240}}, {{"s", 0, 80}, {"ting", 80, 240}},
         "s ting"},
        {"specials and locale tags are stripped", {{8, 1, 0, 1}, {1, 1, 1, 1}, {0, 1, 2, 1}, {2, 1, 3, 1}},
         TRANSCRIBE_TIMESTAMPS_AUTO, false, {{80, 160}, {240, 320}}, {{"the", 80, 160}, {"cat", 240, 320}},
         "the cat"},
        {"kept on request", {{8, 1, 0, 1}, {1, 1, 1, 1}}, TRANSCRIBE_TIMESTAMPS_AUTO, true, {{0, 80}, {80, 160}},
         {{"<en-US>", 0, 80}, {"the", 80, 160}}, "<en-US> the"},
        {"word granularity drops tokens", {{1, 1, 0, 1}, {2, 1, 1, 1}}, TRANSCRIBE_TIMESTAMPS_WORD, false, {},
         {{"the", 0, 80}, {"cat", 80, 160}}, "the cat"},
        {"segment granularity drops words", {{1, 1, 0, 1}}, TRANSCRIBE_TIMESTAMPS_SEGMENT, false, {}, {}, "the"},
        {"no granularity keeps only the text", {{1, 1, 2, 1}, {2, 1, 4, 1}}, TRANSCRIBE_TIMESTAMPS_NONE, false, {}, {},
         "the cat"},
    };
    // Needed for its vocabulary and session; no frames are decoded in this test.
    Head h(tdt_head);
    for (const ResultCase & c : cases) {
        auto & s = h.s();
        s.clear_result();
        s.raw_tokens = c.raw;
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.timestamps = c.timestamps;
        p.keep_special_tokens = c.keep_special;
        ASSERT_EQ(transcribe::parakeet::build_result_from_raw_tokens(s, h.model(), p), TRANSCRIBE_STATUS_OK);
        std::vector<std::pair<int64_t, int64_t>> times;
        for (const auto & t : s.tokens) times.emplace_back(t.t0_ms, t.t1_ms);
        EXPECT_EQ(times, c.token_times) << c.name;
        EXPECT_EQ(words(s), c.words) << c.name;
        EXPECT_EQ(s.full_text, c.text) << c.name;
        ASSERT_EQ(s.segments.size(), 1u) << c.name;
        const auto & seg = s.segments[0];
        EXPECT_EQ(seg.text, c.text) << c.name;
        // The segment counts what is kept after stripping and granularity, not the raw tokens:
        // word granularity leaves 0 tokens here although two were given.
        EXPECT_EQ(seg.n_tokens, static_cast<int32_t>(c.token_times.size())) << c.name;
        EXPECT_EQ(seg.n_words, static_cast<int32_t>(c.words.size())) << c.name;
        // A word must not refer to tokens that were dropped, so its count is zero exactly when the
        // token list is empty.
        for (const auto & w : s.words) EXPECT_EQ(w.n_tokens == 0, c.token_times.empty()) << c.name;
        // The tokens at frames 2 and 4 would give 160 to 400, but without granularity the segment
        // carries no times.
        if (c.timestamps == TRANSCRIBE_TIMESTAMPS_NONE) {
            EXPECT_EQ(seg.t0_ms, 0);
            EXPECT_EQ(seg.t1_ms, 0);
        }
        EXPECT_TRUE(s.has_result);
    }
    // Nothing kept: no segment, no text, no result flag.
    auto & s = h.s();
    s.clear_result();
    // Id 0 is a special that is stripped by default, so a raw token exists but nothing is left to
    // build from.
    s.raw_tokens = {{0, 1.0f, 0, 1}};
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    ASSERT_EQ(transcribe::parakeet::build_result_from_raw_tokens(s, h.model(), p), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(s.segments.empty());
    EXPECT_TRUE(s.full_text.empty());
    EXPECT_FALSE(s.has_result);
}

TEST(ResultBuilding, RawTextKeepsSpecials) {
    Head h(tdt_head);
    auto & s = h.s();
    s.clear_result();
    s.raw_tokens = {{8, 1, 0, 1}, {1, 1, 1, 1}, {2, 1, 2, 1}};
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    ASSERT_EQ(transcribe::parakeet::build_result_from_raw_tokens(s, h.model(), p), TRANSCRIBE_STATUS_OK);
    // raw_text keeps the tag although the same parameters strip it from full_text.
    EXPECT_EQ(s.raw_text, "<en-US> the cat");
    EXPECT_EQ(s.full_text, "the cat");
}

}  // namespace
}  // namespace parakeet_test
