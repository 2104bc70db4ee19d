// Audio that is not a number is refused by the voice-activity scoring as it
// is by every other entry point that takes samples, and the refused call
// leaves the session's stream as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine_test_support.h"
#include "modelwriter.h"
#include "profiles/silero_vad.h"

namespace {

using engine_test::TempDir;

TEST(VadBadAudio, NonFiniteSamplesAreRefusedAndTheStreamGoesOnUntouched) {
    TempDir dir;
    modelwriter::silero_vad::Plan plan;
    modelwriter::GgufBuilder b(7);
    modelwriter::silero_vad::build(b, plan);
    const std::string path = dir.file("vad.gguf");
    ASSERT_TRUE(b.write(path));
    transcribe_model * model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);

    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    std::vector<float> audio(4 * plan.frame);
    for (auto & v : audio) v = u(rng);

    // What a fresh stream gives for the clean audio.
    transcribe_vad_session * s = nullptr;
    ASSERT_EQ(transcribe_vad_session_init(model, nullptr, &s), TRANSCRIBE_STATUS_OK);
    std::vector<float> clean(4, -1.0f);
    ASSERT_EQ(transcribe_vad_score(s, audio.data(), 4, clean.data()), TRANSCRIBE_STATUS_OK);

    const struct {
        const char * name;
        float value;
    } cases[] = {
        {"NaN", std::numeric_limits<float>::quiet_NaN()},
        {"+inf", std::numeric_limits<float>::infinity()},
        {"-inf", -std::numeric_limits<float>::infinity()},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(transcribe_vad_reset(s), TRANSCRIBE_STATUS_OK);
        std::vector<float> bad = audio;
        bad[plan.frame + 7] = c.value;  // in the second frame
        std::vector<float> probs(4, -1.0f);
        EXPECT_EQ(transcribe_vad_score(s, bad.data(), 4, probs.data()), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
        for (float p : probs) EXPECT_FALSE(std::isnan(p));

        // The refused audio never reached the stream: the clean audio now
        // scores as on a fresh one.
        std::vector<float> after(4, -1.0f);
        ASSERT_EQ(transcribe_vad_score(s, audio.data(), 4, after.data()), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(after, clean);
    }
    transcribe_vad_session_free(s);
    transcribe_model_free(model);
}

}  // namespace
