// Real speech through the converted English model that setup makes: short
// sentences spoken by espeak-ng, converted to 16 kHz mono 16-bit by sox
// without dither, must come back with a mean word error rate of at most 0.25;
// the batched and fixed-step paths must give the same transcripts as the
// CPU's graph per step.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "engine_test_support.h"
#include "model_cache.h"
#include "moonshine_fixture.h"
#include "spoken_audio.h"
#include "word_errors.h"

namespace {

using namespace moonshine_test;
namespace ms = transcribe::moonshine;

const auto & k_sentences = kSpokenSentences;

// The file name is appended without a separator, so the folder has to end with one.
std::string model_path() { return engine_test::models_folder() + "moonshine-tiny-en.gguf"; }

using speech_test::word_error_rate;

// Errors are counted against the words of the reference: one wrong or one missing word of four
// gives 0.25, and two extra words on a reference of two give 1.0. Case and punctuation do not
// count, and an apostrophe is dropped without splitting the word. Two empty texts give 0 and not 0
// / 0.
TEST(MoonshineSpeechScoring, WordErrorRate) {
    const struct {
        const char * ref;
        const char * hyp;
        double wer;
    } cases[] = {
        {"The cat sat.", "the cat sat", 0.0},         {"Hello, world!", "hello world", 0.0},
        {"a b c d", "a x c d", 0.25},                 {"a b c d", "a b c", 0.25},
        {"a b", "a b c d", 1.0},                      {"o'clock", "oclock", 0.0},
        {"", "", 0.0},
    };
    for (const auto & c : cases) EXPECT_DOUBLE_EQ(word_error_rate(c.ref, c.hyp), c.wer) << c.ref << " | " << c.hyp;
}

// Speaking the sentences runs outside programs, so it is done once and the audio is shared by the
// tests, which only read it.
class MoonshineSpeech : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        for (size_t i = 0; i < std::size(k_sentences); ++i) {
            const std::string n = std::to_string(i);
            std::vector<float> pcm = speech_test::spoken(*dir_, "s" + n, k_sentences[i]);
            // Drops what was made so far, so that a partial list is never used. No failure is
            // raised here; the size check in SetUp reports it.
            if (pcm.empty()) {
                audio_.clear();
                return;
            }
            audio_.push_back(std::move(pcm));
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
        audio_.clear();
    }
    // Runs before each test. A fatal failure here keeps the test body from running, so the bodies
    // can rely on the model file and on one recording for each sentence.
    void SetUp() override {
        struct stat st {};
        ASSERT_EQ(::stat(model_path().c_str(), &st), 0)
            << "the converted model " << model_path() << " is missing: run scripts/setup (it makes it)";
        ASSERT_EQ(audio_.size(), std::size(k_sentences)) << "espeak-ng and sox must be installed (scripts/setup)";
        // More than 8000 samples, half a second at 16 kHz; anything shorter cannot be a whole
        // spoken sentence.
        for (const auto & a : audio_) ASSERT_GT(a.size(), 16000u / 2);
    }
    static TempDir * dir_;
    static std::vector<std::vector<float>> audio_;
};

// Static members need this definition outside the class. The pointer is null until SetUpTestSuite
// runs and again after TearDownTestSuite.
TempDir * MoonshineSpeech::dir_ = nullptr;
std::vector<std::vector<float>> MoonshineSpeech::audio_;

TEST_F(MoonshineSpeech, SpokenSentencesAreTranscribed) {
    ModelPtr m = load(model_path(), nullptr, TRANSCRIBE_BACKEND_CPU);
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(m.get());
    double total = 0.0;
    for (size_t i = 0; i < audio_.size(); ++i) {
        const auto & pcm = audio_[i];
        // Only OK passes, so a transcript that was cut at the position cap or stopped for
        // repetition fails the test whatever its word error rate.
        ASSERT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), TRANSCRIBE_STATUS_OK);
        const std::string text = transcribe_full_text(s.get());
        const double wer = word_error_rate(k_sentences[i], text);
        total += wer;
        std::printf("  wer %.2f  \"%s\" -> \"%s\"\n", wer, k_sentences[i], text.c_str());
    }
    // The mean of the sentences' rates, each with equal weight whatever its length. A single
    // sentence may be above 0.25 as long as the others make up for it.
    const double mean = total / static_cast<double>(audio_.size());
    std::printf("  mean word error rate %.3f over %zu sentences\n", mean, audio_.size());
    EXPECT_LE(mean, 0.25);
}

// The reference is the CPU's graph per step; the CPU's fixed step graph, the
// GPU-class fixed step graph and the batched step graph must say the same.
TEST_F(MoonshineSpeech, BatchedAndFixedStepPathsGiveTheSameTranscripts) {
    // The model outlives the block, but the per-step setting does not, so the loads below take the
    // default paths.
    ModelPtr cpu;
    {
        engine_test::LoadPaths per_step(engine_test::per_step_paths());
        cpu = load(model_path(), nullptr, TRANSCRIBE_BACKEND_CPU);
    }
    ASSERT_NE(cpu, nullptr);
    SessionPtr serial = session(cpu.get());
    // These transcripts are the reference, not the spoken sentences: the paths must agree with one
    // another even where the model mishears.
    std::vector<std::string> expected;
    for (const auto & pcm : audio_) {
        transcribe_run(serial.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
        expected.emplace_back(transcribe_full_text(serial.get()));
    }
    {
        ModelPtr cpu_fixed = load(model_path(), nullptr, TRANSCRIBE_BACKEND_CPU);
        ASSERT_NE(cpu_fixed, nullptr);
        SessionPtr fixed = session(cpu_fixed.get());
        for (size_t i = 0; i < audio_.size(); ++i) {
            transcribe_run(fixed.get(), audio_[i].data(), static_cast<int32_t>(audio_[i].size()), nullptr);
            EXPECT_EQ(transcribe_full_text(fixed.get()), expected[i]) << "the CPU's fixed step graph, " << i;
        }
    }
    // Comes after both CPU loads and before the next one, which names no backend and so can pick
    // the fake GPU.
    FakeGpu gpu;
    ModelPtr m = load(model_path());
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(m.get());
    for (size_t i = 0; i < audio_.size(); ++i) {
        ASSERT_EQ(transcribe_run(s.get(), audio_[i].data(), static_cast<int32_t>(audio_[i].size()), nullptr),
                  TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(transcribe_full_text(s.get()), expected[i]) << i;
    }
    // The pointers refer to audio_, which lives as long as the suite, so nothing is copied for the
    // batch.
    std::vector<const float *> ptrs;
    std::vector<int32_t> counts;
    for (const auto & pcm : audio_) {
        ptrs.push_back(pcm.data());
        counts.push_back(static_cast<int32_t>(pcm.size()));
    }
    ASSERT_EQ(ms::run_batch(s.get(), ptrs.data(), counts.data(), static_cast<int32_t>(ptrs.size()), nullptr),
              TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(s->results.size(), audio_.size());
    for (size_t i = 0; i < audio_.size(); ++i) {
        EXPECT_EQ(s->results[i].status, TRANSCRIBE_STATUS_OK) << i;
        // Recordings of different lengths share one batch, so this also shows that the padding of
        // the shorter ones does not reach their text.
        EXPECT_EQ(s->results[i].full_text, expected[i]) << i;
    }
}

}  // namespace
