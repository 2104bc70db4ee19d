// The real v5 and v6 networks, converted by setup into both file forms:
// both forms give the probabilities of the ONNX graph they came from (as
// setup's graph evaluator computed them on a test signal), digital silence
// and low white noise score low, espeak-ng speech scores high on its voiced
// frames, both file forms of one version agree, and the streaming rules hold
// on real weights.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine_test_support.h"
#include "model_cache.h"
#include "silero_fixture.h"
#include "spoken_audio.h"

namespace silero_test {
namespace {

using engine_test::run_program;

using speech_test::read_s16;

constexpr int k_frame = 512;
constexpr const char * k_speech =
    "The weather is nice today. Please send the report by Friday morning. We will meet in the conference room at "
    "noon. Thank you very much for your help.";

class SileroReal : public ::testing::TestWithParam<const char *> {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const std::string noise = dir_->file("noise.s16");
        speech_ = speech_test::spoken(*dir_, "speech", k_speech);
        if (run_program({"sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed", "-t", "raw", noise,
                         "synth", "3", "whitenoise", "vol", "0.01"})) {
            noise_ = read_s16(noise);
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        for (const char * ext : {".gguf", ".bin"}) {
            struct stat st {};
            const std::string path = file(ext);
            ASSERT_EQ(::stat(path.c_str(), &st), 0) << path << " is missing: run scripts/setup (it makes it)";
        }
        ASSERT_GT(speech_.size(), 16000u * 4) << "espeak-ng and sox must be installed (scripts/setup)";
        ASSERT_EQ(noise_.size(), 16000u * 3) << "sox must be installed (scripts/setup)";
    }
    std::string file(const char * ext) const { return engine_test::models_folder() + "silero-vad-" + GetParam() + ext; }

    static std::vector<float> score(transcribe_model * m, const std::vector<float> & audio) {
        Vad vad(m, 2);
        return vad.score(audio.data(), static_cast<int64_t>(audio.size()) / k_frame);
    }

    static TempDir * dir_;
    static std::vector<float> speech_, noise_;
};

TempDir * SileroReal::dir_ = nullptr;
std::vector<float> SileroReal::speech_, SileroReal::noise_;

TEST_P(SileroReal, BothFormsGiveTheGraphsProbabilities) {
    // u32 frames, u32 frame size, the samples, the graph's probabilities.
    const std::string b = read_bytes(file(".ref"));
    ASSERT_GE(b.size(), 8u) << file(".ref") << " is missing: run scripts/setup (it makes it)";
    uint32_t n = 0, frame = 0;
    std::memcpy(&n, b.data(), 4);
    std::memcpy(&frame, b.data() + 4, 4);
    ASSERT_EQ(frame, uint32_t(k_frame));
    ASSERT_EQ(b.size(), 8 + 4ull * n * frame + 4ull * n);
    std::vector<float> audio(size_t(n) * frame), want(n);
    std::memcpy(audio.data(), b.data() + 8, audio.size() * 4);
    std::memcpy(want.data(), b.data() + 8 + audio.size() * 4, want.size() * 4);
    for (const char * ext : {".gguf", ".bin"}) {
        ModelPtr m = load(file(ext));
        ASSERT_NE(m, nullptr) << ext;
        const std::vector<float> got = score(m.get(), audio);
        ASSERT_EQ(got.size(), want.size());
        // The graph evaluator computes in double precision; F32 products and
        // the polynomial exponential stay within 1e-5 (about 6e-7 seen).
        double worst = 0;
        for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, double(std::fabs(got[i] - want[i])));
        std::printf("  %s%s: largest difference from the graph %.2g\n", GetParam(), ext, worst);
        EXPECT_LT(worst, 1e-5) << ext;
    }
}

TEST_P(SileroReal, SilenceAndNoiseScoreLowInBothForms) {
    const std::vector<float> silence(16000 * 3, 0.0f);
    for (const char * ext : {".gguf", ".bin"}) {
        ModelPtr m = load(file(ext));
        ASSERT_NE(m, nullptr) << ext;
        for (const std::vector<float> * audio : {&silence, const_cast<const std::vector<float> *>(&noise_)}) {
            const std::vector<float> p = score(m.get(), *audio);
            ASSERT_EQ(p.size(), 93u);
            // Frames after the first 100 ms (frame 4 starts at 128 ms).
            for (size_t i = 4; i < p.size(); ++i) {
                EXPECT_LT(p[i], 0.05f) << ext << (audio == &silence ? " silence" : " noise") << " frame " << i;
            }
        }
    }
}

TEST_P(SileroReal, SpeechScoresHighOnVoicedFrames) {
    ModelPtr m = load(file(".gguf"));
    ASSERT_NE(m, nullptr);
    const std::vector<float> p = score(m.get(), speech_);
    // Voiced frames: RMS within 30 dB of the loudest frame.
    std::vector<double> rms(p.size());
    double loudest = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        double e = 0;
        for (int j = 0; j < k_frame; ++j) e += double(speech_[i * k_frame + j]) * speech_[i * k_frame + j];
        rms[i] = std::sqrt(e / k_frame);
        loudest = std::max(loudest, rms[i]);
    }
    size_t voiced = 0, high = 0;
    for (size_t i = 0; i < p.size(); ++i) {
        if (rms[i] < loudest * 0.0316) continue;
        ++voiced;
        high += p[i] > 0.5f;
    }
    ASSERT_GT(voiced, 100u);
    const double share = double(high) / double(voiced);
    std::printf("  %s: %zu of %zu voiced frames above 0.5 (%.0f%%)\n", GetParam(), high, voiced, 100 * share);
    EXPECT_GE(share, 0.8);
}

TEST_P(SileroReal, BothFormsAndStreamingAgree) {
    ModelPtr g = load(file(".gguf"));
    ModelPtr b = load(file(".bin"));
    ASSERT_NE(g, nullptr);
    ASSERT_NE(b, nullptr);
    // 300 frames (9.6 s): the speech, then again from its start.
    std::vector<float> audio(300 * k_frame);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = speech_[i % speech_.size()];
    const std::vector<float> pg = score(g.get(), audio), pb = score(b.get(), audio);
    ASSERT_EQ(pg.size(), 300u);
    ASSERT_EQ(pb.size(), 300u);
    for (size_t i = 0; i < pg.size(); ++i) EXPECT_NEAR(pg[i], pb[i], 1e-5) << "frame " << i;

    Vad vad(g.get(), 2);
    std::vector<float> split = vad.score(audio.data(), 256);
    const std::vector<float> rest = vad.score(audio.data() + 256 * k_frame, 44);
    split.insert(split.end(), rest.begin(), rest.end());
    for (size_t i = 0; i < pg.size(); ++i) EXPECT_NEAR(split[i], pg[i], 1e-5) << "frame " << i;
    vad.ops->reset(vad.session.get());
    const std::vector<float> again = vad.score(audio.data(), 300);
    for (size_t i = 0; i < pg.size(); ++i) EXPECT_NEAR(again[i], pg[i], 1e-5) << "frame " << i;
}

INSTANTIATE_TEST_SUITE_P(Versions, SileroReal, ::testing::Values("v5", "v6"));

}  // namespace
}  // namespace silero_test
