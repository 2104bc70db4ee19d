// The voice-activity model of the transcription: where it is found, what
// happens when it cannot be used, that a recording it hears no speech in
// never reaches the speech model, and that speech it hears is not lost to
// an empty answer.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "engine/speech.h"
#include "engine/vad.h"
#include "fixtures.h"
#include "scripted_family.h"
#include "settings/settings.h"

namespace engine_test {
namespace {

namespace fs = std::filesystem;

// The voice-activity model that setup converts.
const std::string k_vad = converted_model_file("silero-vad-v6.gguf");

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

// A voice-activity model decides what the speech model hears: one that
// another user put or may change beside the speech model (a shared folder)
// is passed over, like the fallback speech model in such a folder, so a
// planted one that hears nothing cannot empty every transcript.
TEST_F(Vad, OneAnotherUserCouldHavePutIsPassedOver) {
    ASSERT_TRUE(fs::exists(k_vad)) << "the converted model " << k_vad << " is missing: run scripts/setup (it makes it)";
    const passwd * other = ::getpwnam("nobody");
    ASSERT_NE(other, nullptr);
    const std::string silent = wav({.samples = std::vector<int16_t>(16000 * 2, 0)});
    const auto mode = [](const fs::path & p, mode_t m) { return ::chmod(p.c_str(), m) == 0; };
    const auto theirs = [&](const fs::path & p) { return ::chown(p.c_str(), other->pw_uid, other->pw_gid) == 0; };
    struct Case {
        const char * what;
        std::function<bool(const fs::path & folder, const fs::path & vad)> make;
        std::string why;  // with {F} for the folder and {V} for the file; empty: used
    } cases[] = {
        {"this user's file in this user's folder", [](auto &, auto &) { return true; }, ""},
        {"a file of another user", [&](auto &, auto & vad) { return theirs(vad); }, "{V} belongs to another user"},
        {"a file anyone may write", [&](auto &, auto & vad) { return mode(vad, 0666); }, "others may write to {V}"},
        {"a folder anyone may write", [&](auto & folder, auto &) { return mode(folder, 0777); }, "others may write to {F}"},
        {"a folder of another user", [&](auto & folder, auto &) { return theirs(folder); }, "{F} belongs to another user"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = home_ / ("shared-" + std::to_string(&c - cases));
        fs::create_directories(folder);
        scripted::write_model(folder / "m.gguf");
        use_model(folder / "m.gguf");
        const fs::path vad = folder / "silero-vad-v6.gguf";
        fs::copy_file(k_vad, vad);
        if (!c.make(folder, vad)) GTEST_SKIP() << "this test needs to give files to another user";
        std::string why = c.why;
        // The placeholders are marked: a temporary folder's random name may hold an F or a V.
        if (const auto at = why.find("{F}"); at != std::string::npos) why.replace(at, 3, folder.string());
        else if (const auto at = why.find("{V}"); at != std::string::npos) why.replace(at, 3, vad.string());

        const int runs = scripted::runs();
        testing::internal::CaptureStderr();
        const auto found = engine::find_vad_model(folder / "m.gguf");
        auto r = engine::transcribe_wav_with(silent, "en");
        ASSERT_TRUE(engine::transcribe_wav_with(silent, "en"));
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r) << r.error();
        if (why.empty()) {
            // The model hears no speech: the speech model is not run.
            EXPECT_EQ(found, vad);
            EXPECT_EQ(scripted::runs(), runs);
            continue;
        }
        EXPECT_EQ(found, std::nullopt);
        const std::string said = "[engine] the voice-activity model " + vad.string() + " is not used: " + why + "\n";
        EXPECT_NE(log.find(said), std::string::npos) << log;
        EXPECT_EQ(log.find(said), log.rfind(said)) << log;  // said once
        // Without it the speech is found by its level, and the speech model hears the recording.
        EXPECT_EQ(scripted::runs(), runs + 2);
        engine::unload();
    }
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
