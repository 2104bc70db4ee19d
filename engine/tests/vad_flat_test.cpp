// The voice-activity calls of the flat interface on a tiny silero_vad model:
// frame size, sessions and their refusals, and scoring that continues one
// stream across calls and starts again after a reset.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine_test_arch.h"
#include "engine_test_support.h"
#include "modelwriter.h"
#include "profiles/silero_vad.h"

namespace {

using engine_test::TempDir;

// Each test gets a model written to a temporary file and loaded anew, plus ten frames of seeded
// noise. The tests open their own sessions on that model and free them before TearDown frees the
// model. Calls that must succeed go through score(), which takes a window of the shared audio
// counted in frames and returns one probability per frame. A session carries its state from call
// to call, so the order of scoring and resets decides which values come out.
class VadFlat : public ::testing::Test {
protected:
    void SetUp() override {
        modelwriter::GgufBuilder b(7);
        modelwriter::silero_vad::build(b, plan);
        const std::string path = dir.file("vad.gguf");
        // A fatal failure in SetUp makes googletest skip the test body, so no test goes on with a
        // model that failed to load.
        ASSERT_TRUE(b.write(path));
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-0.3f, 0.3f);
        audio.resize(10 * plan.frame);
        for (auto & v : audio) v = u(rng);
    }
    void TearDown() override { transcribe_model_free(model); }

    std::vector<float> score(transcribe_vad_session * s, std::size_t first, std::size_t frames) {
        // -1 lies outside the range of a probability, so a frame the call left unwritten fails the
        // range check on the whole run.
        std::vector<float> p(frames, -1.0f);
        // The offset is in samples but the count is in frames: first = 4 starts at sample 4 *
        // plan.frame. EXPECT is used because ASSERT cannot return from a function that gives back
        // a value.
        EXPECT_EQ(transcribe_vad_score(s, audio.data() + first * plan.frame, static_cast<int64_t>(frames), p.data()),
                  TRANSCRIBE_STATUS_OK);
        return p;
    }

    TempDir dir;
    modelwriter::silero_vad::Plan plan;
    transcribe_model * model = nullptr;
    std::vector<float> audio;
};

TEST_F(VadFlat, ScoresOneStreamAcrossCallsAndAgainAfterAReset) {
    EXPECT_EQ(transcribe_vad_frame_samples(model), static_cast<int32_t>(plan.frame));
    transcribe_vad_session * s = nullptr;
    ASSERT_EQ(transcribe_vad_session_init(model, nullptr, &s), TRANSCRIBE_STATUS_OK);

    const std::vector<float> whole = score(s, 0, 10);
    for (float p : whole) {
        EXPECT_GE(p, 0.0f);
        EXPECT_LE(p, 1.0f);
    }
    // Without this reset the split run would start from the state left by the tenth frame and
    // could not match.
    ASSERT_EQ(transcribe_vad_reset(s), TRANSCRIBE_STATUS_OK);
    std::vector<float> split = score(s, 0, 4);
    const std::vector<float> rest = score(s, 4, 6);
    split.insert(split.end(), rest.begin(), rest.end());
    // Blocks of another size round their products differently.
    for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(split[i], whole[i], 1e-5f) << i;

    // After a reset the same audio scores the same; without one the stream
    // goes on from where it was. No frames write nothing.
    ASSERT_EQ(transcribe_vad_reset(s), TRANSCRIBE_STATUS_OK);
    // Exact equality holds here because both runs score ten frames in one call.
    EXPECT_EQ(score(s, 0, 10), whole);
    EXPECT_NE(score(s, 0, 10), whole);
    float untouched = -1.0f;
    EXPECT_EQ(transcribe_vad_score(s, audio.data(), 0, &untouched), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(untouched, -1.0f);
    transcribe_vad_session_free(s);
}

TEST_F(VadFlat, Refusals) {
    transcribe_vad_session * s = nullptr;
    EXPECT_EQ(transcribe_vad_session_init(nullptr, nullptr, &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_vad_session_init(model, nullptr, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    transcribe_session_params params;
    transcribe_session_params_init(&params);
    params.n_threads = -1;
    EXPECT_EQ(transcribe_vad_session_init(model, &params, &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // The thread count goes back to a usable value, so that the struct size alone is at fault in
    // the next call.
    params.n_threads = 1;
    params.struct_size = 8;
    EXPECT_EQ(transcribe_vad_session_init(model, &params, &s), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
    // None of the refused calls given &s may have stored a session in it.
    EXPECT_EQ(s, nullptr);

    // A speech-recognition model serves no voice activity.
    engine_test::register_arch();
    const std::string asr = dir.file("asr.gguf");
    ASSERT_TRUE(modelwriter::write_profile("engine_test", asr));
    transcribe_model * other = nullptr;
    ASSERT_EQ(transcribe_model_load_file(asr.c_str(), nullptr, &other), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_vad_frame_samples(other), 0);
    EXPECT_EQ(transcribe_vad_session_init(other, nullptr, &s), TRANSCRIBE_STATUS_ROLE_NOT_SERVED);
    transcribe_model_free(other);
    EXPECT_EQ(transcribe_vad_frame_samples(nullptr), 0);

    float p = 0.0f;
    // With a working session, each scoring call below has just one bad argument.
    ASSERT_EQ(transcribe_vad_session_init(model, nullptr, &s), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_vad_score(s, nullptr, 1, &p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_vad_score(s, audio.data(), 1, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_vad_score(nullptr, audio.data(), 1, &p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_vad_reset(nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    transcribe_vad_session_free(s);
    transcribe_vad_session_free(nullptr);
}

}  // namespace
