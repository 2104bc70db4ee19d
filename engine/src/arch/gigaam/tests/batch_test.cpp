// Gigaam batch runs: one padded graph for short utterances equals the single
// runs (encoder output and results), and the serial path for an absent input,
// for an utterance that needs windows, and under an abort.
#include <gtest/gtest.h>

#include "gigaam_fixture.h"

namespace gigaam_test {
namespace {

struct Single {
    std::vector<float> enc;
    std::vector<Tok> toks;
    std::string text;
};

Single single_run(transcribe_model * m, const std::vector<float> & x) {
    SessionPtr s = session(m);
    EXPECT_EQ(transcribe_run(s.get(), x.data(), int32_t(x.size()), nullptr), TRANSCRIBE_STATUS_OK);
    return {session_of(s.get()).enc_out, tokens_of(s.get()), transcribe_full_text(s.get())};
}

transcribe_status batch(transcribe_session * s, const std::vector<const std::vector<float> *> & items) {
    std::vector<const float *> ptrs;
    std::vector<int32_t> counts;
    for (const auto * v : items) {
        ptrs.push_back(v ? v->data() : nullptr);
        counts.push_back(v ? int32_t(v->size()) : 0);
    }
    return transcribe_run_batch(s, ptrs.data(), counts.data(), int32_t(items.size()), nullptr);
}

using Item = std::pair<transcribe_status, std::vector<Tok>>;
Item ok(const std::vector<Tok> & toks) { return {TRANSCRIBE_STATUS_OK, toks}; }

// Result i of the last batch: its status and tokens.
Item result(transcribe_session * s, int32_t i) {
    transcribe_status st = TRANSCRIBE_STATUS_OK;
    EXPECT_EQ(transcribe_select_result(s, i, &st), TRANSCRIBE_STATUS_OK);
    return {st, tokens_of(s)};
}

// Mixed lengths (masked graph) and equal lengths (no masks): each item's
// valid encoder rows equal its single run within float rounding.
TEST(GigaamBatch, PaddedGraphEqualsSingleRuns) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    const int32_t D = model_of(model.get()).hp.d_model;
    const std::vector<float> a = audio(16000, 1), b = audio(32000, 2), c = audio(48000, 3), d = audio(48000, 4);
    for (const auto & items : {std::vector<const std::vector<float> *>{&a, &b, &c},
                               std::vector<const std::vector<float> *>{&c, &d}}) {
        SessionPtr s = session(model.get());
        ASSERT_EQ(batch(s.get(), items), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(transcribe_n_results(s.get()), int32_t(items.size()));
        const gg::GigaamSession & gs = session_of(s.get());
        const size_t T_enc = gs.enc_out.size() / items.size() / size_t(D);
        EXPECT_EQ(T_enc, size_t(((48000 - 320) / 160) >> 2) + 1);
        for (size_t i = 0; i < items.size(); ++i) {
            const Single one = single_run(model.get(), *items[i]);
            const float * got = gs.enc_out.data() + i * T_enc * size_t(D);
            double worst = 0;
            for (size_t k = 0; k < one.enc.size(); ++k) worst = std::max(worst, double(std::fabs(got[k] - one.enc[k])));
            EXPECT_LT(worst, 1e-4) << "item " << i;
            EXPECT_EQ(result(s.get(), int32_t(i)).second, one.toks) << "item " << i;
        }
        // Each result carries an equal share of the times.
        for (const auto & r : gs.results) EXPECT_EQ(r.encode_us, gs.results[0].encode_us);
    }
}

// Token times count from each item's own start.
TEST(GigaamBatch, ForcedTokensKeepTheirOwnTimes) {
    TempDir dir;
    for (const char * head : {"rnnt", "ctc"}) {
        ModelPtr model = load(write_model(dir, forced_plan(head), std::string(head) + ".gguf"));
        ASSERT_TRUE(model);
        const std::vector<float> a = tones(16000, {{8000, 12000, 500.0}});
        const std::vector<float> b = tones(48000, {{16000, 20160, 4000.0}, {32000, 36160, 500.0}});
        SessionPtr s = session(model.get());
        ASSERT_EQ(batch(s.get(), {&a, &b}), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(result(s.get(), 0).second, (std::vector<Tok>{{kTokA, 520, 560}})) << head;
        EXPECT_EQ(result(s.get(), 1).second, (std::vector<Tok>{{kTokB, 1000, 1040}, {kTokA, 2000, 2040}})) << head;
    }
}

// A token on the last encoder frame ends with the audio, not one whole frame
// after it, when the audio stops inside that frame; alone and in a batch.
TEST(GigaamBatch, TheLastTokenEndsWithTheAudio) {
    struct Case {
        size_t n, tone;  // samples, of which the last `tone` are a tone
        Tok want;
    };
    const Case cases[] = {
        {16000, 400, {kTokA, 960, 1000}},   // the audio ends with a whole frame
        {16320, 400, {kTokA, 1000, 1020}},  // ends half way into the last frame
        {16480, 400, {kTokA, 1000, 1030}},
        {16640, 400, {kTokA, 1000, 1040}},  // ends with a whole frame again
    };
    TempDir dir;
    for (const char * head : {"rnnt", "ctc"}) {
        SCOPED_TRACE(head);
        ModelPtr model = load(write_model(dir, forced_plan(head), std::string(head) + ".gguf"));
        ASSERT_TRUE(model);
        std::vector<std::vector<float>> audio;
        for (const Case & c : cases) audio.push_back(tones(c.n, {{c.n - c.tone, c.n, 500.0}}));
        std::vector<const std::vector<float> *> items;
        for (size_t i = 0; i < audio.size(); ++i) {
            EXPECT_EQ(single_run(model.get(), audio[i]).toks, std::vector<Tok>{cases[i].want}) << cases[i].n;
            items.push_back(&audio[i]);
        }
        SessionPtr s = session(model.get());
        ASSERT_EQ(batch(s.get(), items), TRANSCRIBE_STATUS_OK);
        for (size_t i = 0; i < audio.size(); ++i) {
            EXPECT_EQ(result(s.get(), int32_t(i)), ok({cases[i].want})) << cases[i].n;
        }
    }
}

TEST(GigaamBatch, SerialPath) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, forced_plan("rnnt")));
    ASSERT_TRUE(model);
    const std::vector<float> a = tones(16000, {{8000, 12000, 500.0}});
    const std::vector<float> b = tones(32000, {{16000, 20160, 4000.0}});
    {
        // An absent input: that item fails with INVALID_ARGUMENT, the others run
        // one by one.
        SessionPtr s = session(model.get());
        ASSERT_EQ(batch(s.get(), {&a, nullptr, &b, &a}), TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(transcribe_n_results(s.get()), 4);
        EXPECT_EQ(result(s.get(), 0), ok(single_run(model.get(), a).toks));
        EXPECT_EQ(result(s.get(), 1).first, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(result(s.get(), 1).second.empty());
        EXPECT_EQ(result(s.get(), 2), ok(single_run(model.get(), b).toks));
        EXPECT_EQ(result(s.get(), 3).second, single_run(model.get(), a).toks);
    }
    {
        // 2,500 mel frames still share one graph; 2,501 send the whole batch
        // the serial way, and that item is windowed.
        const int32_t D = model_of(model.get()).hp.d_model;
        const std::vector<float> at = tones(2499 * 160 + 320, {{8000, 12000, 500.0}});
        const std::vector<float> over = tones(2500 * 160 + 320, {{8000, 12000, 500.0}, {390400, 394000, 4000.0}});
        SessionPtr s = session(model.get());
        ASSERT_EQ(batch(s.get(), {&a, &at}), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(session_of(s.get()).enc_out.size(), size_t(2 * 625 * D));
        ASSERT_EQ(batch(s.get(), {&a, &over}), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(session_of(s.get()).enc_out.size(), size_t(626 * D));  // the last single run's
        EXPECT_EQ(result(s.get(), 1).second, (std::vector<Tok>{{kTokA, 520, 560}, {kTokB, 24400, 24440}}));
    }
}

int g_polls = 0;
bool abort_on_third_poll(void *) { return ++g_polls >= 3; }

TEST(GigaamBatch, AbortOnTheSerialPathKeepsFinishedItems) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, forced_plan("ctc")));
    ASSERT_TRUE(model);
    const std::vector<float> a = tones(16000, {{8000, 12000, 500.0}});
    SessionPtr s = session(model.get());
    g_polls = 0;
    transcribe_session_set_abort_callback(s.get(), abort_on_third_poll, nullptr);
    // The absent item sends the batch the serial way; the first item runs
    // (one poll before it, one inside the run), the second poll-before aborts.
    EXPECT_EQ(batch(s.get(), {&a, &a, nullptr}), TRANSCRIBE_STATUS_ABORTED);
    ASSERT_EQ(transcribe_n_results(s.get()), 1);
    EXPECT_EQ(result(s.get(), 0).second, (std::vector<Tok>{{kTokA, 520, 560}}));
}

// A single run refused for its parameters leaves the last batch's results
// as they were; a run that goes ahead replaces them.
TEST(GigaamBatch, ARefusedRunKeepsTheBatchResults) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    const std::vector<float> a = audio(16000, 1), b = audio(32000, 2);
    SessionPtr s = session(model.get());
    ASSERT_EQ(batch(s.get(), {&a, &b}), TRANSCRIBE_STATUS_OK);
    const Item second = result(s.get(), 1);
    struct Row {
        const char * name;
        void (*spoil)(transcribe_run_params &);
        transcribe_status status;
    } rows[] = {
        {"record too short", [](transcribe_run_params & p) { p.struct_size = 16; }, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
        {"unknown task", [](transcribe_run_params & p) { p.task = 7; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
        {"unknown timestamps", [](transcribe_run_params & p) { p.timestamps = 9; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
    };
    for (const Row & r : rows) {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        r.spoil(p);
        EXPECT_EQ(transcribe_run(s.get(), a.data(), int32_t(a.size()), &p), r.status) << r.name;
        ASSERT_EQ(transcribe_n_results(s.get()), 2) << r.name;
        EXPECT_EQ(result(s.get(), 1), second) << r.name;
    }
    EXPECT_EQ(transcribe_run(s.get(), a.data(), int32_t(a.size()), nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_n_results(s.get()), 0);
}

}  // namespace
}  // namespace gigaam_test
