// Batch runs: on the CPU the serial fallback, whose results equal single
// runs; on a GPU-class back end (a fake one here) the batched decoder, whose
// greedy results equal the serial ones; reproducible sampling; aborts.
#include <gtest/gtest.h>

#include "batch_results.h"
#include "whisper_fixture.h"

namespace {

using namespace whisper_test;

struct Item {
    transcribe_status status;
    Result result;
};

std::vector<Item> run_batch(transcribe_session * s, const std::vector<std::vector<float>> & inputs,
                            const std::vector<bool> & present, const transcribe_run_params * p,
                            transcribe_status * call_status = nullptr) {
    std::vector<const float *> ptrs;
    std::vector<int32_t> counts;
    for (size_t i = 0; i < inputs.size(); ++i) {
        ptrs.push_back(present[i] ? inputs[i].data() : nullptr);
        counts.push_back(static_cast<int32_t>(inputs[i].size()));
    }
    const transcribe_status st = transcribe_run_batch(s, ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), p);
    if (call_status) *call_status = st;
    return engine_test::batch_results(
        s, [](transcribe_session * r, transcribe_status item) { return Item{item, read_result(r, item)}; });
}

std::vector<Result> single_runs(transcribe_session * s, const std::vector<std::vector<float>> & inputs,
                                const std::vector<bool> & present, const transcribe_run_params * p) {
    std::vector<Result> out;
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (!present[i] || inputs[i].empty()) {
            out.push_back(Result{TRANSCRIBE_STATUS_INVALID_ARGUMENT, "", "", "", 0, {}, {}});
            continue;
        }
        Result r = run(s, inputs[i], p);
        if (r.status != TRANSCRIBE_STATUS_OK) r = Result{r.status, "", "", "", 0, {}, {}};
        out.push_back(r);
    }
    return out;
}

void expect_equal(const std::vector<Item> & batch, const std::vector<Result> & single, const std::string & what) {
    ASSERT_EQ(batch.size(), single.size()) << what;
    for (size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch[i].status, single[i].status) << what << " item " << i;
        Result b = batch[i].result;
        b.status = single[i].status;
        EXPECT_EQ(b, single[i]) << what << " item " << i;
    }
}

const std::vector<bool> kPresent = {true, false, true, true, true};

std::vector<std::vector<float>> inputs() {
    // 3 s, a missing one, 31 s (longer than a window), none at all, 12 s.
    return {signal(16000 * 3, 200.0f), signal(100), signal(16000 * 31, 260.0f), {}, signal(16000 * 12, 330.0f)};
}

TEST(WhisperBatch, SerialFallbackOnTheCpuEqualsSingleRuns) {
    for (const std::string * path : {&files().story_ml().gguf, &files().story_en().bin}) {
        ModelPtr model = load(*path);
        SessionPtr s = session(model.get());
        transcribe_whisper_run_ext e = ext_defaults();
        e.temperature_increment = 0.0f;
        const auto p = params(TRANSCRIBE_TIMESTAMPS_AUTO, nullptr, &e);
        const auto in = inputs();
        transcribe_status st = -1;
        const auto batch = run_batch(s.get(), in, kPresent, &p, &st);
        EXPECT_EQ(st, TRANSCRIBE_STATUS_OK);
        const auto single = single_runs(s.get(), in, kPresent, &p);
        expect_equal(batch, single, *path);
        EXPECT_EQ(batch[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(batch[3].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        EXPECT_FALSE(batch[1].result.segments.size());
    }
}

TEST(WhisperBatch, AnAbortBetweenInputsKeepsTheEarlierResults) {
    ModelPtr model = load(files().story_ml().gguf);
    SessionPtr s = session(model.get());
    transcribe_session_set_abort_callback(
        s.get(), [](void * u) { return static_cast<transcribe_session *>(u)->results.size() >= 2; }, s.get());
    const auto p = params();
    transcribe_status st = -1;
    const auto batch = run_batch(s.get(), inputs(), kPresent, &p, &st);
    EXPECT_EQ(st, TRANSCRIBE_STATUS_ABORTED);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[0].result.text, "hello world the cat");
    EXPECT_TRUE(s->aborted);
}

// The batched decoder (forced by a GPU-class device) gives the serial
// greedy results; the 40 s input goes through the single run in the same
// call, the missing ones get INVALID_ARGUMENT.
TEST(WhisperBatch, BatchedDecoderGreedyResultsEqualTheSerialOnes) {
    // One thread: the decoder's many small step graphs, two threads meeting
    // at ggml's barrier after every operation, take a hundred times as long
    // as one on busy processors.
    for (const std::string * path : {&files().story_ml().gguf, &files().random_ml().gguf}) {
        transcribe_whisper_run_ext e = ext_defaults();
        e.temperature_increment = 0.0f;
        const auto p = params(TRANSCRIBE_TIMESTAMPS_AUTO, nullptr, &e);
        const auto in = inputs();
        std::vector<Result> want;
        {
            // The fake GPU multiplies the stored F16 matrices and attends through
            // ggml's flash attention (F16 sums): so does the reference, whose steps
            // on the CPU would otherwise attend in F32 and part near-ties of the
            // random model differently.
            ScopedEnv same_products("TRANSCRIBE_NO_BF16", "1");
            ScopedEnv same_attention("TRANSCRIBE_REBUILT_STEPS", "1");
            ModelPtr cpu = load(*path);
            SessionPtr s = session(cpu.get(), 1);
            want = single_runs(s.get(), in, kPresent, &p);
        }
        FakeGpu gpu;
        ModelPtr model = load(*path);
        ASSERT_NE(model, nullptr);
        SessionPtr s = session(model.get(), 1);
        const Result before = run(s.get(), in[0], &p);
        transcribe_status st = -1;
        ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
        LogCapture log;
        const auto batch = run_batch(s.get(), in, kPresent, &p, &st);
        EXPECT_EQ(st, TRANSCRIBE_STATUS_OK);
        expect_equal(batch, want, *path);
        // Two inputs went through the batched decoder.
        EXPECT_TRUE(log.contains("whisper run_batch: n=5 batched=2 ")) << log.all();
        // A single run after the batch makes its own cache again and repeats the one before.
        EXPECT_EQ(run(s.get(), in[0], &p), before) << *path;
    }
}

// Inputs shorter than what the decoder says: the batched decoder times no
// segment past its input's audio, as the single run does not.
TEST(WhisperBatch, BatchedSegmentsEndWithTheirInputsAudio) {
    FakeGpu gpu;
    ModelPtr model = load(files().story_ml().gguf);
    ASSERT_NE(model, nullptr);
    SessionPtr s = session(model.get());
    const auto p = params();
    const std::vector<std::vector<float>> in = {signal(16000), signal(32000), signal(16000 * 3)};
    ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
    LogCapture log;
    const auto batch = run_batch(s.get(), in, {true, true, true}, &p);
    EXPECT_TRUE(log.contains("whisper run_batch: n=3 batched=3 ")) << log.all();
    const std::vector<std::vector<Segment>> want = {
        {{"hello world", 0, 1000}, {"the cat", 1000, 1000}},
        {{"hello world", 0, 1000}, {"the cat", 1020, 2000}},
        {{"hello world", 0, 1000}, {"the cat", 1020, 2500}},
    };
    ASSERT_EQ(batch.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(batch[i].status, TRANSCRIBE_STATUS_OK) << i;
        EXPECT_EQ(batch[i].result.segments, want[i]) << i;
        EXPECT_EQ(batch[i].result.segments, run(s.get(), in[i], &p).segments) << i;
    }
}

// A transcript prefix is not dropped by the batched decoder: such a call is
// decoded input by input, each with its prefix.
TEST(WhisperBatch, ATranscriptPrefixGoesThroughTheSingleRuns) {
    FakeGpu gpu;
    ModelPtr model = load(files().story_ml().gguf);
    SessionPtr s = session(model.get());
    auto p = params(TRANSCRIBE_TIMESTAMPS_AUTO);
    p.prefix = "hello";
    const std::vector<std::vector<float>> in = {signal(16000 * 2), signal(16000 * 4)};
    ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
    LogCapture log;
    const auto batch = run_batch(s.get(), in, {true, true}, &p);
    ASSERT_EQ(batch.size(), 2u);
    for (const Item & item : batch) {
        EXPECT_EQ(item.status, TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(item.result.text, "world the cat");
        EXPECT_EQ(item.result.timestamp_kind, TRANSCRIBE_TIMESTAMPS_NONE);
    }
    EXPECT_FALSE(log.contains("whisper run_batch:")) << log.all();
}

TEST(WhisperBatch, SampledBatchesRepeatEvenWithSeedZero) {
    FakeGpu gpu;
    ModelPtr model = load(files().random_ml().gguf);
    SessionPtr s = session(model.get());
    transcribe_whisper_run_ext e = ext_defaults();
    e.temperature = 0.9f;
    e.temperature_increment = 0.0f;
    e.seed = 0;
    const auto p = params(TRANSCRIBE_TIMESTAMPS_NONE, "en", &e);
    const std::vector<std::vector<float>> in = {signal(16000 * 2, 210.0f), signal(16000 * 2, 210.0f)};
    const auto a = run_batch(s.get(), in, {true, true}, &p);
    const auto b = run_batch(s.get(), in, {true, true}, &p);
    ASSERT_EQ(a.size(), 2u);
    ASSERT_EQ(b.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(a[i].status, TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(a[i].result, b[i].result) << i;
    }
    // The same audio under per-input seeds (seed + index) samples differently.
    EXPECT_NE(a[0].result.text, a[1].result.text);
}

TEST(WhisperBatch, AnAbortDuringTheBatchedTiersLeavesNoResults) {
    FakeGpu gpu;
    ModelPtr model = load(files().story_ml().gguf);
    SessionPtr s = session(model.get());
    // Polls: one per encoder, then one per batched step; stop within the steps.
    int polls = 0;
    transcribe_session_set_abort_callback(s.get(), [](void * u) { return ++*static_cast<int *>(u) > 6; }, &polls);
    const auto p = params();
    transcribe_status st = -1;
    const auto batch = run_batch(s.get(), inputs(), kPresent, &p, &st);
    EXPECT_EQ(st, TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(batch.empty());
}

}  // namespace
