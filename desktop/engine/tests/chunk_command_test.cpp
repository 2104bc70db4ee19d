// transcribe_chunk and capture_alive through the program's dispatcher, on
// a tiny parakeet model with a planned sentence.
#include <fstream>

#include "../../commands/tests/harness.h"
#include "engine/activity.h"
#include "fixtures.h"
#include "platform/base64.h"

namespace engine_test {
namespace {

using ossler_test::call;

std::string b64(const std::string & bytes) { return platform::base64_encode(bytes); }

// Carries no "model" entry, so the command uses the chosen model; a test that wants another file
// builds its own payload.
commands::Payload chunk_args(const std::string & wav_b64, const std::string & lang) {
    return commands::Payload::object({{"wavB64", wav_b64}, {"lang", lang}});
}

class Chunk : public EngineTest {
protected:
    // The model file is written before use_model names it, so the choice points at a file that
    // exists.
    void SetUp() override {
        EngineTest::SetUp();
        model_ = home_ / "story.gguf";
        write_story_model(model_);
        use_model(model_);
    }
    std::filesystem::path model_;
};

TEST_F(Chunk, AnswersThePlannedWordsWithMillisecondTimes) {
    // One second of audio: 13 encoder frames of 80 ms.
    const std::string audio = b64(wav({.samples = tone(16000)}));
    // Word times are whole encoder frames: "cats" runs from frame 2 to frame 4, so 160 to 320 ms,
    // and "mat" ends at frame 10 of the 13. The tone counts as speech from its first sample, so
    // the piece starts at 0 and shifts no time. The comparison is of the exact text, key order
    // included.
    const char * expected =
        R"({"text":"the cats sat on mat","words":[{"w":"the","t0":0,"t1":160},{"w":"cats","t0":160,"t1":320},)"
        R"({"w":"sat","t0":320,"t1":480},{"w":"on","t0":480,"t1":560},{"w":"mat","t0":560,"t1":800}]})";
    // "auto" hands the model no language and "en" names one; the answer must be the same for both.
    for (const char * lang : {"auto", "en"}) {
        const auto a = call(commands::main_dispatcher(), "transcribe_chunk", chunk_args(audio, lang));
        EXPECT_TRUE(a.ok) << lang << ": " << a.json;
        EXPECT_EQ(a.json, expected) << lang;
    }
    EXPECT_EQ(engine::resident_path(), model_);
}

TEST_F(Chunk, AnExplicitModelReplacesTheChosenOne) {
    // The browser view's transcription names its model file; the chosen
    // model stays as it is for the page's own calls.
    const auto other = home_ / "other.gguf";
    // Both files hold the same planned sentence, so the words cannot tell which model answered;
    // only resident_path() can.
    write_story_model(other);
    const std::string audio = b64(wav({.samples = tone(16000)}));
    auto args = commands::Payload::object({{"wavB64", audio}, {"lang", "en"}, {"model", other.string()}});
    auto a = call(commands::main_dispatcher(), "transcribe_chunk", args);
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(engine::resident_path(), other);
    // The same audio without a "model" entry loads the chosen model again, which shows that the
    // explicit path lasted for one call only.
    a = call(commands::main_dispatcher(), "transcribe_chunk", chunk_args(audio, "en"));
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(engine::resident_path(), model_);
    // A model file that does not load fails the call; it is not swapped for the chosen one.
    const auto broken = home_ / "broken.gguf";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // command opens the file.
    std::ofstream(broken) << "not a model";
    args = commands::Payload::object({{"wavB64", audio}, {"lang", "en"}, {"model", broken.string()}});
    a = call(commands::main_dispatcher(), "transcribe_chunk", args);
    EXPECT_FALSE(a.ok) << a.json;
    // The resident model gives way only once a new one has opened, so the failed load leaves it in
    // place.
    EXPECT_EQ(engine::resident_path(), model_);
}

TEST_F(Chunk, BadInputGetsAMessageThatSaysWhatIsWrong) {
    struct Case {
        const char * name;
        std::string wav_b64;
        std::string error;
    };
    // The numbers in the messages follow from the inputs: '*' is character 42 and stands at offset
    // 5 of the base64 text. The cut WAV declares 1600 samples of 2 bytes, 3200 in all, but of its
    // 1000 bytes 44 are header, which leaves 956.
    const Case cases[] = {
        {"not base64", "UklGR*==", "Invalid symbol 42, offset 5."},
        {"not a WAV", b64(std::string(64, 'x')), "The audio is not 16 kHz mono 16-bit WAV: The audio data is not a WAV file."},
        {"stereo", b64(wav({.channels = 2, .samples = tone(3200)})),
         "The audio is not 16 kHz mono 16-bit WAV: unsupported wav (2ch/16bit)"},
        {"44.1 kHz", b64(wav({.rate = 44100, .samples = tone(4410)})),
         "The audio is not 16 kHz mono 16-bit WAV: unsupported wav (44100 Hz)"},
        {"float", b64(wav({.tag = 3, .bits = 32, .samples = tone(3200)})),
         "The audio is not 16 kHz mono 16-bit WAV: unsupported wav (float samples)"},
        {"cut short", b64(wav({.samples = tone(1600)}).substr(0, 1000)),
         "The audio is not 16 kHz mono 16-bit WAV: The WAV file is cut short: its data chunk declares 3200 bytes, 956 "
         "are present."},
    };
    for (const Case & c : cases) {
        const auto a = call(commands::main_dispatcher(), "transcribe_chunk", chunk_args(c.wav_b64, "en"));
        EXPECT_FALSE(a.ok) << c.name;
        // A failed call answers with a JSON string, so the expected message is quoted and escaped
        // in the same way before comparing.
        EXPECT_EQ(a.json, commands::Json(c.error).dump()) << c.name;
    }
}

TEST_F(Chunk, WithoutAModelNothingIsConfigured) {
    ::unsetenv("TRANSCRIBE_MODEL");
    // The story model still lies in the home folder, but a file there is no candidate unless
    // something names it.
    const auto a = call(commands::main_dispatcher(), "transcribe_chunk", chunk_args(b64(wav({.samples = tone(1600)})), "en"));
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, R"("No transcription engine is configured.")");
}

TEST_F(Chunk, CaptureAliveIsTheHeartbeat) {
    const auto a = call(commands::main_dispatcher(), "capture_alive");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, "null");
    // The call brings no audio, yet it marks capture as running.
    EXPECT_TRUE(engine::capturing(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace engine_test
