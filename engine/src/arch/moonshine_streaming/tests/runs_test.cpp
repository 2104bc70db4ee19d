// One-shot and batch runs: the windowed encoder against the whole encode,
// the input limits, the stop rules of the greedy decoder, and batches
// against single runs (serial on the CPU, batched on a GPU-class device).
#include <gtest/gtest.h>

#include "batch_results.h"
#include "streaming_fixture.h"

namespace {

using namespace streaming_test;

// The tiny model whose decoder follows `chain`, with frames of `frame_len`
// samples and `max_positions` decoder positions.
ModelPtr chain_model(const TempDir & dir, const std::vector<int32_t> & chain, uint32_t frame_len,
                     uint32_t max_positions) {
    MoonshineStreamingTiny spec;
    spec.chain = chain;
    spec.frame_len = frame_len;
    spec.max_positions = max_positions;
    return load(write_tiny(dir, "chain.gguf", spec));
}

TEST(MoonshineStreamingRuns, WindowedEncodeEqualsTheWholeEncode) {
    struct Case {
        const char * what;
        std::vector<int32_t> windows;
        int32_t samples;
    };
    const std::vector<Case> cases = {
        {"look-ahead of one frame", {3, 2, 2, 1}, 32 * 40},
        {"look-ahead of three frames, partial last frame", {3, 2, 2, 3}, 32 * 40 + 8},
        {"causal layers", {4, 1, 2, 1}, 32 * 37 - 3},
    };
    TempDir dir;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        MoonshineStreamingTiny spec;
        spec.windows = c.windows;
        ModelPtr m = load(write_tiny(dir, "w.gguf", spec));
        ASSERT_NE(m, nullptr);
        SessionPtr s = session(m.get());
        const std::vector<float> pcm = mss::right_pad_pcm(signal(c.samples).data(), c.samples, 8);
        std::vector<float> whole;
        int32_t T_whole = 0;
        {
            ScopedEnv env("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW", nullptr);
            ASSERT_EQ(mss::encode_pcm_to_host(family(s.get()), pcm.data(), static_cast<int64_t>(pcm.size()), false,
                                              whole, T_whole),
                      TRANSCRIBE_STATUS_OK);
        }
        for (const char * W : {"1", "3", "8"}) {
            ScopedEnv env("TRANSCRIBE_MOONSHINE_STREAMING_ENC_WINDOW", W);
            std::vector<float> windowed;
            int32_t T = 0;
            ASSERT_EQ(mss::encode_pcm_to_host(family(s.get()), pcm.data(), static_cast<int64_t>(pcm.size()), false,
                                              windowed, T),
                      TRANSCRIBE_STATUS_OK);
            ASSERT_EQ(T, T_whole);
            ASSERT_EQ(windowed.size(), whole.size());
            // Each window carries every frame's receptive field: only the
            // summation order inside the attention differs.
            for (size_t i = 0; i < whole.size(); ++i) ASSERT_NEAR(windowed[i], whole[i], 1e-5f) << "W=" << W << " i=" << i;
        }
    }
}

TEST(MoonshineStreamingRuns, InputLimits) {
    TempDir dir;
    ModelPtr m = load(write_tiny(dir, "m.gguf"));  // L = 8, P = 64: at most 64 * 32 samples
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(m.get());
    const std::vector<float> pcm = signal(64 * 32 + 40);

    // One sample is padded to one frame of L samples: one encoder frame.
    transcribe_status st = transcribe_run(s.get(), pcm.data(), 1, nullptr);
    EXPECT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;
    EXPECT_EQ(family(s.get()).cross_len, 1);
    const std::string kept = text_of(s.get());

    // No samples: refused, the last result stays.
    EXPECT_EQ(mss::run(s.get(), pcm.data(), 0, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(text_of(s.get()), kept);

    // Exactly P frames are accepted; one more is refused with its message.
    st = transcribe_run(s.get(), pcm.data(), 64 * 32, nullptr);
    EXPECT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;
    EXPECT_EQ(family(s.get()).cross_len, 64);
    engine_test::expect_run_logs(s.get(), pcm.data(), 64 * 32 + 1, TRANSCRIBE_STATUS_INPUT_TOO_LONG,
                                 "moonshine_streaming run: input too long - 65 encoder frames exceed the model's "
                                 "64-frame limit (0.1 s). Shorten the audio or stream it. See "
                                 "transcribe_capabilities.max_audio_ms.");
}

// One stop rule driven by a chain decoder: the model it runs, the samples
// and the status; for a single run also the tokens it keeps and a warning.
struct StopCase {
    const char * what;
    std::vector<int32_t> chain;
    uint32_t frame_len, max_positions;
    int32_t samples;
    transcribe_status status;
    size_t tokens = 0;
    std::string message = {};  // a warning line, empty for none
};

// Decoders whose next token is a fixed function of the current one drive the
// stop rules exactly: start 1, end 2.
TEST(MoonshineStreamingRuns, GreedyDecoderStopRules) {
    const std::vector<StopCase> cases = {
        {"end at once", {-1, 2}, 8, 64, 320, TRANSCRIBE_STATUS_OK, 0, ""},
        {"three words then the end", {-1, 3, -1, 4, 5, 2}, 8, 64, 320, TRANSCRIBE_STATUS_OK, 3, ""},
        {"generation budget", {-1, 3, -1, 4, 3}, 8, 64, 320, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, 24,
         "moonshine run: output truncated at 24 tokens — decode reached the generation budget (24) before "
         "end-of-stream; the transcript may be incomplete. See transcribe_capabilities.max_audio_ms."},
        {"position cap", {-1, 3, -1, 4, 3}, 8, 20, 320, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, 20,
         "moonshine run: output truncated at 20 tokens — decode reached the position cap (20) before end-of-stream; "
         "the transcript may be incomplete. See transcribe_capabilities.max_audio_ms."},
        // 50 ms frames: 40 encoder frames allow 76 tokens, enough for the guard.
        {"repetition", {-1, 3, -1, 3}, 800, 128, 40 * 3200, TRANSCRIBE_STATUS_OUTPUT_REPETITION, 1, ""},
    };
    TempDir dir;
    for (const StopCase & c : cases) {
        SCOPED_TRACE(c.what);
        ModelPtr m = chain_model(dir, c.chain, c.frame_len, c.max_positions);
        ASSERT_NE(m, nullptr);
        SessionPtr s = session(m.get());
        const std::vector<float> pcm = signal(c.samples);
        LogCapture log;
        EXPECT_EQ(transcribe_run(s.get(), pcm.data(), c.samples, nullptr), c.status);
        EXPECT_EQ(s->tokens.size(), c.tokens);
        EXPECT_EQ(s->has_result, c.tokens > 0);
        if (!c.message.empty()) {
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_WARN, c.message)) << log.all();
        }
    }
}

std::vector<std::pair<transcribe_status, std::string>> batch_results(transcribe_session * s) {
    return engine_test::batch_results(
        s, [](transcribe_session * r, transcribe_status item) { return std::make_pair(item, text_of(r)); });
}

// Utterances of different lengths, one missing and one too long.
struct BatchInput {
    std::vector<std::vector<float>> pcm = {signal(32 * 12, 300.0f), signal(32 * 7 + 5, 500.0f), {},
                                           signal(32 * 65, 200.0f), signal(32 * 20, 700.0f)};
    std::vector<const float *> ptrs;
    std::vector<int32_t> counts;
    BatchInput() {
        for (const auto & p : pcm) {
            ptrs.push_back(p.empty() ? nullptr : p.data());
            counts.push_back(static_cast<int32_t>(p.size()));
        }
    }
};

TEST(MoonshineStreamingRuns, BatchesEqualSingleRuns) {
    TempDir dir;
    const std::string path = write_tiny(dir, "m.gguf");
    BatchInput in;
    // Single runs on a CPU model.
    ModelPtr cpu = load(path);
    ASSERT_NE(cpu, nullptr);
    SessionPtr single = session(cpu.get());
    std::vector<std::pair<transcribe_status, std::string>> want;
    for (size_t i = 0; i < in.pcm.size(); ++i) {
        if (!in.ptrs[i]) {
            want.emplace_back(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "");
            continue;
        }
        const transcribe_status st = transcribe_run(single.get(), in.ptrs[i], in.counts[i], nullptr);
        want.emplace_back(st, st == TRANSCRIBE_STATUS_INPUT_TOO_LONG ? "" : text_of(single.get()));
    }
    ASSERT_EQ(want[3].first, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
    ASSERT_FALSE(want[0].second.empty());

    // The CPU takes the serial path.
    SessionPtr s = session(cpu.get());
    ASSERT_EQ(transcribe_run_batch(s.get(), in.ptrs.data(), in.counts.data(), 5, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(batch_results(s.get()), want);

    // A GPU-class device decodes the batch together, with the same results.
    FakeGpu gpu;
    ModelPtr fake = load(path);
    ASSERT_NE(fake, nullptr);
    SessionPtr g = session(fake.get());
    LogCapture log;
    ASSERT_EQ(transcribe_run_batch(g.get(), in.ptrs.data(), in.counts.data(), 5, nullptr), TRANSCRIBE_STATUS_OK);
    // The batched decode has no generation budget, only the position cap:
    // random weights never end, so each text goes on past the single run's.
    const auto got = batch_results(g.get());
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << i;
        EXPECT_EQ(got[i].second.substr(0, want[i].second.size()), want[i].second) << i;
    }
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                             "moonshine_streaming run_batch: utterance 3 input too long - 65 encoder frames exceed the "
                             "model's 64-frame limit. See transcribe_capabilities.max_audio_ms."))
        << log.all();
    EXPECT_EQ(family(g.get()).cache.B, 5);
}

TEST(MoonshineStreamingRuns, BatchedDecodeStopRules) {
    const std::vector<StopCase> cases = {
        {"ends", {-1, 3, -1, 4, 5, 2}, 8, 64, 320, TRANSCRIBE_STATUS_OK},
        {"position cap", {-1, 3, -1, 4, 3}, 8, 40, 320, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED},
        {"repetition", {-1, 3, -1, 3}, 8, 128, 320, TRANSCRIBE_STATUS_OUTPUT_REPETITION},
    };
    TempDir dir;
    FakeGpu gpu;
    for (const StopCase & c : cases) {
        SCOPED_TRACE(c.what);
        ModelPtr m = chain_model(dir, c.chain, c.frame_len, c.max_positions);
        ASSERT_NE(m, nullptr);
        SessionPtr s = session(m.get());
        const std::vector<float> a = signal(c.samples), b = signal(c.samples / 2);
        const float * ptrs[] = {a.data(), b.data()};
        const int32_t counts[] = {c.samples, c.samples / 2};
        ASSERT_EQ(transcribe_run_batch(s.get(), ptrs, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
        for (const auto & r : batch_results(s.get())) EXPECT_EQ(r.first, c.status);
    }
}

}  // namespace
