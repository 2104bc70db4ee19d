// The packed products against the float path on the converted English model
// that setup makes: sentences spoken by espeak-ng (16 kHz mono 16-bit by sox,
// no dither) must come back from the default load (encoder and cross-attention
// products packed, the decoder step's products reading the rows in place) as
// they come back with every packed product off: no more word errors in all,
// and no transcript more than one word away from the float path's. A product
// whose precision costs words fails it (the int8 product, on a processor
// without VNNI: two words or more apart on four of these sentences). Skipped
// where setup has not made the model.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <iterator>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "model_cache.h"
#include "moonshine_fixture.h"
#include "packed_case.h"
#include "spoken_audio.h"
#include "word_errors.h"

namespace {

using namespace moonshine_test;

// The speech tests' sentences and two longer ones with names and numbers.
const std::vector<const char *> k_sentences = [] {
    std::vector<const char *> v(std::begin(kSpokenSentences), std::end(kSpokenSentences));
    v.push_back("Donald will call the customer in September about the new contract.");
    v.push_back("Our budget for the second quarter is twelve thousand euros.");
    return v;
}();

std::string model_path() { return engine_test::models_folder() + "moonshine-tiny-en.gguf"; }

std::vector<std::string> transcripts(transcribe_model * m, const std::vector<std::vector<float>> & audio) {
    SessionPtr s = session(m);
    std::vector<std::string> out;
    for (const auto & pcm : audio) {
        EXPECT_EQ(transcribe_run(s.get(), pcm.data(), static_cast<int32_t>(pcm.size()), nullptr), TRANSCRIBE_STATUS_OK);
        const char * t = transcribe_full_text(s.get());
        out.emplace_back(t ? t : "");
    }
    return out;
}

// Words changed, missing or added between two transcripts.
size_t word_distance(const std::string & a, const std::string & b) {
    const size_t n = speech_test::normalized_words(a).size();
    return static_cast<size_t>(speech_test::word_error_rate(a, b) * static_cast<double>(n) + 0.5);
}

TEST(MoonshineFastPath, TranscribesSpeechAsTheFloatPathDoes) {
    struct stat st {};
    if (::stat(model_path().c_str(), &st) != 0) {
        GTEST_SKIP() << "no converted model at " << model_path() << " (scripts/setup makes it)";
    }
    TempDir dir;
    std::vector<std::vector<float>> audio;
    for (size_t i = 0; i < k_sentences.size(); ++i) {
        const std::string n = std::to_string(i);
        audio.push_back(speech_test::spoken(dir, "s" + n, k_sentences[i]));
        ASSERT_GT(audio.back().size(), 16000u / 2) << "espeak-ng and sox must be installed (scripts/setup)";
    }
    ModelPtr fast = load(model_path(), nullptr, TRANSCRIBE_BACKEND_CPU);
    ModelPtr plain;
    {
        engine_test::PlainPath products(true);
        plain = load(model_path(), nullptr, TRANSCRIBE_BACKEND_CPU);
    }
    ASSERT_NE(fast, nullptr);
    ASSERT_NE(plain, nullptr);
    const std::vector<std::string> got = transcripts(fast.get(), audio), want = transcripts(plain.get(), audio);
    size_t errors_fast = 0, errors_plain = 0;
    for (size_t i = 0; i < audio.size(); ++i) {
        EXPECT_LE(word_distance(want[i], got[i]), 1u) << "\"" << k_sentences[i] << "\": float path \"" << want[i]
                                                      << "\", packed products \"" << got[i] << "\"";
        errors_fast += word_distance(k_sentences[i], got[i]);
        errors_plain += word_distance(k_sentences[i], want[i]);
    }
    std::printf("  word errors: packed products %zu, float path %zu\n", errors_fast, errors_plain);
    EXPECT_LE(errors_fast, errors_plain);
}

}  // namespace
