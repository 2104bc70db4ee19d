// The cohere batch run: the serial fallback on CPU-class back ends (and for
// one utterance, or without flash attention), the batched decode on a
// GPU-class back end against single runs, and per-utterance refusals.
#include "cohere_fixture.h"

namespace cohere_test {
namespace {

namespace co = transcribe::cohere;

struct Item {
    std::vector<float> pcm;
    bool null_input = false;
};

struct Batch {
    transcribe_status status = TRANSCRIBE_STATUS_OK;
    std::vector<transcribe_session::ResultSet> results;
    bool batched = false;  // the batched path's timing line was logged
};

Batch run_batch(transcribe_session * s, const std::vector<Item> & items, LogCapture & log,
                const transcribe_run_params * params = nullptr) {
    std::vector<const float *> ptrs;
    std::vector<int32_t> counts;
    for (const Item & it : items) {
        ptrs.push_back(it.null_input ? nullptr : it.pcm.data());
        counts.push_back(static_cast<int32_t>(it.pcm.size()));
    }
    ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
    log.clear();
    Batch b;
    b.status = transcribe_run_batch(s, ptrs.data(), counts.data(), static_cast<int32_t>(items.size()), params);
    b.results = s->results;
    for (const auto & l : log.lines()) {
        if (l.first == TRANSCRIBE_LOG_DEBUG && l.second.rfind("cohere run_batch: n=", 0) == 0) b.batched = true;
    }
    return b;
}

// Each utterance's result set equals a single run of it on a fresh session.
void expect_equals_single_runs(transcribe_model * model, const std::vector<Item> & items, const Batch & b,
                               int32_t n_ctx) {
    ASSERT_EQ(b.status, TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(b.results.size(), items.size());
    SessionPtr single = session(model, 1, 0, n_ctx);
    for (size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        const auto & r = b.results[i];
        if (items[i].null_input) {
            EXPECT_EQ(r.status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
            EXPECT_FALSE(r.has_result);
            continue;
        }
        const Outcome o = run_once(single.get(), items[i].pcm);
        EXPECT_EQ(r.status, o.status);
        EXPECT_EQ(r.raw_text, o.raw);
        EXPECT_EQ(r.full_text, o.full);
    }
}

const std::vector<Item> & items() {
    static const std::vector<Item> v = {{signal(6000)}, {signal(16000, 150.0f)}, {signal(9000, 310.0f)}};
    return v;
}

TEST(CohereBatch, CpuPlansRunEachUtteranceAlone) {
    TempDir dir;
    ModelPtr m = load(write_model(dir, "m.gguf", mw::tiny_plan()), nullptr, TRANSCRIBE_BACKEND_CPU);
    SessionPtr s = session(m.get());
    std::vector<Item> with_null = items();
    with_null.insert(with_null.begin() + 1, Item{{}, true});
    LogCapture log;
    const Batch b = run_batch(s.get(), with_null, log);
    EXPECT_FALSE(b.batched);
    expect_equals_single_runs(m.get(), with_null, b, 0);
}

TEST(CohereBatch, BatchedDecodeEqualsSingleRuns) {
    TempDir dir;
    const struct {
        const char * what;
        modelwriter::aed::Plan plan;
        int32_t n_ctx;
    } cases[] = {
        {"random weights", mw::tiny_plan(), 0},
        {"forced repetition", forcing(mw::kHello), 0},
        {"forced budget stop", forcing(mw::kHello), 30},
        {"end first", forcing(mw::kEnd), 0},
    };
    FakeGpu gpu;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        ModelPtr m = load(write_model(dir, "m.gguf", c.plan));
        ASSERT_NE(m, nullptr);
        SessionPtr s = session(m.get(), 1, 0, c.n_ctx);
        std::vector<Item> with_null = items();
        with_null.push_back(Item{{}, true});
        LogCapture log;
        const Batch b = run_batch(s.get(), with_null, log);
        EXPECT_TRUE(b.batched);
        expect_equals_single_runs(m.get(), with_null, b, c.n_ctx);
    }
}

TEST(CohereBatch, SerialWhenOneUtteranceOrNoFlash) {
    TempDir dir;
    FakeGpu gpu;
    const std::string path = write_model(dir, "m.gguf", mw::tiny_plan());
    {
        ModelPtr m = load(path);
        SessionPtr s = session(m.get());
        LogCapture log;
        const Batch b = run_batch(s.get(), {items()[0]}, log);
        EXPECT_FALSE(b.batched);
        EXPECT_EQ(b.results.size(), 1u);
    }
    ScopedEnv no_flash("TRANSCRIBE_NO_FLASH", "1");
    ModelPtr m = load(path);
    SessionPtr s = session(m.get());
    LogCapture log;
    const Batch b = run_batch(s.get(), items(), log);
    EXPECT_FALSE(b.batched);
    expect_equals_single_runs(m.get(), items(), b, 0);
}

TEST(CohereBatch, TooLongUtterancesAndMissingLanguages) {
    TempDir dir;
    FakeGpu gpu;
    modelwriter::aed::Plan plan = mw::tiny_plan();
    plan.pos_emb_max_len = 8;  // 64 mel frames: 0.64 s
    ModelPtr m = load(write_model(dir, "m.gguf", plan));
    SessionPtr s = session(m.get());
    {
        LogCapture log;
        const Batch b = run_batch(s.get(), {{signal(6000)}, {signal(16000)}}, log);
        ASSERT_EQ(b.status, TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(b.results.size(), 2u);
        EXPECT_TRUE(b.results[0].has_result);
        EXPECT_EQ(b.results[1].status, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
        EXPECT_FALSE(b.results[1].has_result);
        EXPECT_EQ(log.errors(), std::vector<std::string>{"cohere run_batch: utterance 1 too long — 13 encoder frames "
                                                         "exceed the 8 the model supports (~1 s max). See "
                                                         "transcribe_capabilities.max_audio_ms."});
    }
    {
        LogCapture log;
        const Batch b = run_batch(s.get(), {{signal(16000)}, {signal(20000)}}, log);
        ASSERT_EQ(b.status, TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(b.results.size(), 2u);
        for (const auto & r : b.results) EXPECT_EQ(r.status, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
    }
    {
        transcribe_run_params p;
        transcribe_run_params_init(&p);
        p.language = "auto";
        LogCapture log;
        const Batch b = run_batch(s.get(), items(), log, &p);
        EXPECT_EQ(b.status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(b.results.empty());
        EXPECT_TRUE(log.errors().empty()) << log.all();
    }
}

}  // namespace
}  // namespace cohere_test
