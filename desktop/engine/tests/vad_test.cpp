// The voice-activity model of the transcription: where it is found, what
// happens when it cannot be used, and that a recording it hears no speech
// in never reaches the speech model.
#include <fstream>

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

}  // namespace
}  // namespace engine_test
