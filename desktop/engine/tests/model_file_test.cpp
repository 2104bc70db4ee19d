// A model file that is replaced, edited or cut short while its model is the
// resident one: the change is noticed before the next transcription (the
// file is loaded again, or its failure is reported), and the loaded weights
// never depend on the file, so nothing can crash the program.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "fixtures.h"
#include "scripted_family.h"

namespace engine_test {
namespace {

namespace fs = std::filesystem;
using engine::transcribe_wav_with;

std::string read_file(const fs::path & p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Writes in place, as cp or an editor does: same file, new content.
void overwrite(const fs::path & p, const std::string & bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << bytes;
}

class ModelFile : public EngineTest {};

TEST_F(ModelFile, AChangedFileIsLoadedAgainAndABrokenOneIsReported) {
    scripted::reset();
    const fs::path m = home_ / "m.gguf";
    scripted::write_model(m);
    const std::string good = read_file(m);
    use_model(m);
    const std::string audio = wav({.samples = tone(1600)});
    ASSERT_TRUE(transcribe_wav_with(audio, "en"));
    ASSERT_TRUE(transcribe_wav_with(audio, "en"));
    EXPECT_EQ(scripted::loads(), 1);

    // Edited in place (a longer file): loaded again.
    overwrite(m, good + std::string(64, '\0'));
    ASSERT_TRUE(transcribe_wav_with(audio, "en"));
    EXPECT_EQ(scripted::loads(), 2);

    // Cut short: the load fails and says so; the same broken file is not
    // tried again on the next call.
    ::truncate(m.c_str(), 10);
    testing::internal::CaptureStderr();
    auto r = transcribe_wav_with(audio, "en");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind("The Ossler could not load the speech model " + m.string(), 0), 0u) << r.error();
    EXPECT_NE(log.find("[engine] the model file " + m.string() + " changed; loading it again"), std::string::npos)
        << log;
    EXPECT_FALSE(transcribe_wav_with(audio, "en"));

    // Written whole again: it loads.
    overwrite(m, good);
    ASSERT_TRUE(transcribe_wav_with(audio, "en"));
    EXPECT_EQ(scripted::loads(), 3);

    // Replaced by another file (renamed over it): loaded again.
    const fs::path other = home_ / "other.gguf";
    scripted::write_model(other);
    fs::rename(other, m);
    ASSERT_TRUE(transcribe_wav_with(audio, "en"));
    EXPECT_EQ(scripted::loads(), 4);
}

// In a child process, so that a crash fails the test instead of ending the
// test program: a real (tiny) model is overwritten and cut short between
// transcriptions and while they run.
void overwrite_while_transcribing(const fs::path & m) {
    write_story_model(m);
    const std::string good = read_file(m);
    const std::string audio = wav({.samples = tone(16000 * 8)});
    if (!transcribe_wav_with(audio, "en")) _exit(3);

    const std::vector<std::function<void()>> edits = {
        [&] { ::truncate(m.c_str(), static_cast<off_t>(good.size() / 2)); },
        [&] { ::truncate(m.c_str(), 0); },
        [&] { overwrite(m, good); },
        [&] { overwrite(m, good.substr(0, 100)); },
        [&] { overwrite(m, good); },
    };
    for (const auto & edit : edits) {
        edit();
        (void)transcribe_wav_with(audio, "en");
    }

    std::atomic<bool> done{false};
    std::thread editor([&] {
        for (std::size_t i = 0; !done; ++i) {
            edits[i % edits.size()]();
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    for (int i = 0; i < 40; ++i) (void)transcribe_wav_with(audio, "en");
    done = true;
    editor.join();

    overwrite(m, good);
    if (!transcribe_wav_with(audio, "en")) _exit(4);  // and it works again
    _exit(0);
}

TEST_F(ModelFile, OverwritingOrCuttingTheFileNeverCrashes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path m = home_ / "story.gguf";
    use_model(m);
    EXPECT_EXIT(overwrite_while_transcribing(m), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace engine_test
