// The voice-activity model of the transcription: where it is found, what
// happens when it cannot be used, that a recording it hears no speech in
// never reaches the speech model, and that speech it hears is not lost to
// an empty answer.
#include <fstream>

#include "engine/speech.h"
#include "engine/vad.h"
#include "fixtures.h"
#include "scripted_family.h"
#include "settings/settings.h"

namespace engine_test {
namespace {

namespace fs = std::filesystem;

// The voice-activity model that setup converts (read before any test moves HOME).
std::string converted_vad() {
    std::string cache;
    if (const char * c = std::getenv("OSSLER_CACHE"); c && *c) {
        cache = c;
    } else if (const char * x = std::getenv("XDG_CACHE_HOME"); x && *x) {
        cache = std::string(x) + "/ossler";
    } else if (const char * h = std::getenv("HOME"); h && *h) {
        cache = std::string(h) + "/.cache/ossler";
    }
    return cache + "/models/silero-vad-v6.gguf";
}
const std::string k_vad = converted_vad();

void touch(const fs::path & p, const std::string & content = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
}

class Vad : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        scripted::reset();
        speech_ = home_ / "speech" / "m.gguf";
        fs::create_directories(speech_.parent_path());
        scripted::write_model(speech_);
        use_model(speech_);
    }
    void TearDown() override {
        engine::unload();
        EngineTest::TearDown();
    }
    fs::path speech_;
};

TEST_F(Vad, FoundInTheDataFolderThenBesideTheSpeechModel) {
    const fs::path data = settings::data_dir() / "models", beside = speech_.parent_path();
    EXPECT_EQ(engine::find_vad_model(speech_), std::nullopt);

    // Only files named silero*.gguf or silero*.bin count.
    touch(beside / "other.gguf");
    touch(beside / "silero-notes.txt");
    fs::create_directories(beside / "silero-folder.gguf");
    EXPECT_EQ(engine::find_vad_model(speech_), std::nullopt);

    // The highest name wins, GGUF before .bin.
    for (const char * name : {"silero-vad-v5.gguf", "silero-vad-v6.bin", "silero-vad-v5.bin"}) touch(beside / name);
    EXPECT_EQ(engine::find_vad_model(speech_), beside / "silero-vad-v6.bin");
    touch(beside / "silero-vad-v6.gguf");
    EXPECT_EQ(engine::find_vad_model(speech_), beside / "silero-vad-v6.gguf");

    // One in the data folder comes first, whatever its name.
    touch(data / "silero-vad-v5.bin");
    EXPECT_EQ(engine::find_vad_model(speech_), data / "silero-vad-v5.bin");
}

TEST_F(Vad, ARecordingWithoutSpeechNeverReachesTheSpeechModel) {
    ASSERT_TRUE(fs::exists(k_vad)) << "the converted model " << k_vad << " is missing: run scripts/setup (it makes it)";
    const fs::path vad = speech_.parent_path() / "silero-vad-v6.gguf";
    const std::string silent = wav({.samples = std::vector<int16_t>(16000 * 2, 0)});

    // A file that does not load: said once, and the speech is found by its
    // level (which cannot tell silence from speech, so the model hears it).
    touch(vad, "not a model");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(engine::transcribe_wav_with(silent, "en"));
    ASSERT_TRUE(engine::transcribe_wav_with(silent, "en"));
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string said = "[engine] the voice-activity model " + vad.string() + " cannot be used";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
    EXPECT_EQ(scripted::runs(), 2);

    // The real model put in its place is noticed: silence is answered with
    // no text and the speech model is not run.
    fs::copy_file(k_vad, vad, fs::copy_options::overwrite_existing);
    auto r = engine::transcribe_wav_with(silent, "en");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "");
    EXPECT_TRUE(r->words.empty());
    EXPECT_EQ(scripted::runs(), 2);
}

// A sentence spoken by espeak-ng between `before` and `after` seconds of
// silence; empty when the tools are missing.
std::vector<int16_t> spoken(const fs::path & dir, double before, double after) {
    const std::vector<int16_t> said = spoken_sentence(dir, "Could you share the numbers from last week?");
    if (said.empty()) return {};
    std::vector<int16_t> pcm(static_cast<std::size_t>(before * 16000), 0);
    pcm.insert(pcm.end(), said.begin(), said.end());
    pcm.resize(pcm.size() + static_cast<std::size_t>(after * 16000), 0);
    return pcm;
}

TEST_F(Vad, SpeechTheModelAnswersWithNothingIsHeardOnceMoreFromEarlier) {
    ASSERT_TRUE(fs::exists(k_vad)) << "the converted model " << k_vad << " is missing: run scripts/setup (it makes it)";
    const std::vector<int16_t> pcm = spoken(home_.path(), 2.0, 1.5);
    ASSERT_FALSE(pcm.empty()) << "espeak-ng and sox must be installed (scripts/setup)";
    const std::string recording = wav({.samples = pcm});
    const fs::path vad = speech_.parent_path() / "silero-vad-v6.gguf";
    fs::copy_file(k_vad, vad);

    // The scripted model gives the case's answers in turn, its word 0.3 s
    // into what it heard.
    std::vector<std::size_t> heard;
    std::vector<std::string> answers;
    scripted::script().run = [&](std::span<const float> samples, const std::optional<std::string> &) {
        heard.push_back(samples.size());
        const std::string a = answers.at(heard.size() - 1);
        if (a.empty()) return scripted::Reply{};
        return scripted::Reply{TRANSCRIBE_STATUS_OK, a, {{a, 300, 600}}, {}};
    };
    struct Case {
        const char * name;
        std::vector<std::string> answers;
        std::string text;
    };
    const Case cases[] = {
        {"answered at once", {"could you"}, "could you"},
        {"answered from a longer lead-in", {"", "could you"}, "could you"},
        {"nothing either time", {"", ""}, ""},
    };
    std::optional<int64_t> first_word_ms;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        heard.clear();
        answers = c.answers;
        testing::internal::CaptureStderr();
        auto r = engine::transcribe_wav_with(recording, "en");
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(heard.size(), c.answers.size());
        EXPECT_EQ(r->text, c.text);
        const bool again = c.answers.size() == 2;
        if (again) {
            // Heard again from earlier by the difference of the lead-ins.
            EXPECT_EQ(heard[1] - heard[0], engine::kSecondLeadIn - engine::kLeadIn);
            EXPECT_NE(log.find("[engine] the model answered nothing on speech at "), std::string::npos) << log;
        }
        if (c.text.empty()) continue;
        // Word times count from the start of the recording, whichever hearing
        // they came from: the same word said 0.3 s into a hearing that began
        // 0.1 s earlier lies 0.1 s earlier.
        ASSERT_EQ(r->words.size(), 1u);
        if (!again) {
            first_word_ms = r->words[0].t0;
            EXPECT_GT(*first_word_ms, 2000);  // speech after 2 s of silence
            EXPECT_LT(*first_word_ms, 2600);
        } else {
            ASSERT_TRUE(first_word_ms);
            EXPECT_EQ(r->words[0].t0,
                      *first_word_ms - static_cast<int64_t>((engine::kSecondLeadIn - engine::kLeadIn) * 1000 / 16000));
        }
    }

    // Without the voice-activity model, speech is found by its level, which
    // also takes noise for speech: an empty answer is then taken as it is.
    fs::remove(vad);
    engine::unload();
    heard.clear();
    answers = {"", "could you"};
    auto r = engine::transcribe_wav_with(recording, "en");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(heard.size(), 1u);
    EXPECT_EQ(r->text, "");
}

}  // namespace
}  // namespace engine_test
