// The single run end to end on tiny models: windows, segments, languages,
// the temperature fallback and its traces, aborts, and the two file forms.
#include <gtest/gtest.h>

#include "whisper_fixture.h"

namespace {

using namespace whisper_test;

TEST(WhisperRun, StoryModelSaysItsPlanInSegments) {
    ModelPtr model = load(files().story_ml.gguf);
    ASSERT_NE(model, nullptr);
    SessionPtr s = session(model.get());
    ASSERT_NE(s, nullptr);
    const auto p = params();
    const Result r = run(s.get(), signal(16000 * 5), &p);
    EXPECT_EQ(r.status, TRANSCRIBE_STATUS_OK) << r;
    EXPECT_EQ(r.text, "hello world the cat");
    EXPECT_EQ(r.language, "de");
    EXPECT_EQ(r.timestamp_kind, TRANSCRIBE_TIMESTAMPS_SEGMENT);
    const std::vector<Segment> want = {{"hello world", 0, 1000}, {"the cat", 1020, 2500}};
    EXPECT_EQ(r.segments, want);
    EXPECT_EQ(r.raw, "<|0.00|> hello world<|1.00|><|1.02|> the cat<|2.50|>");
    ASSERT_EQ(r.traces.size(), 1u);
    EXPECT_EQ(r.traces[0].t0_ms, 0);
    EXPECT_EQ(r.traces[0].t1_ms, 30000);
}

}  // namespace
