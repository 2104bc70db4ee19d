// A model file that is replaced, edited or cut short while its model is the
// resident one: the change is noticed before the next transcription (the
// file is loaded again, or its failure is reported), and the loaded weights
// never depend on the file, so nothing can crash the program.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "../../commands/tests/harness.h"
#include "engine/model_file.h"
#include "fixtures.h"
#include "platform/base64.h"
#include "scripted_family.h"
#include "settings/settings.h"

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
    // The engine loads the opened file by a name of its own; the reason names the model's path.
    EXPECT_EQ(r.error().find("/proc/self/fd/"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(": model load failed: " + m.string()), std::string::npos) << r.error();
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

// Opens a FIFO for writing, again and again, while it lives: a reader that
// waited on the FIFO is let go (it then reads nothing), so that a fault
// shows as a wrong answer instead of a test that never ends.
class FifoRescue {
public:
    explicit FifoRescue(const fs::path & fifo)
        : thread_([this, fifo] {
              while (!done_) {
                  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                  if (fd >= 0) ::close(fd);
                  std::this_thread::sleep_for(std::chrono::milliseconds(50));
              }
          }) {}
    ~FifoRescue() {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// The chosen model replaced by a FIFO (or a folder, or a device): every road
// to a transcription answers at once that this is no model file, and the
// status says the same, instead of waiting for someone to write to it.
TEST_F(ModelFile, AFifoInPlaceOfTheModelIsRefusedOnEveryRoad) {
    scripted::reset();
    const fs::path chosen = home_ / "chosen.gguf";
    scripted::write_model(chosen);
    const fs::path stt = settings::data_dir() / "stt.json";
    fs::create_directories(stt.parent_path());
    std::ofstream(stt) << "{\"model\": \"" << chosen.string() << "\"}";
    const std::string audio = wav({.samples = tone(1600)});
    ASSERT_TRUE(transcribe_wav_with(audio, "en"));  // it was a model once
    fs::remove(chosen);
    ASSERT_EQ(::mkfifo(chosen.c_str(), 0600), 0);
    FifoRescue rescue(chosen);

    const std::string refused =
        "The Ossler could not load the speech model " + chosen.string() + ": this is a folder or another kind of entry, not a file.";
    // The page's live windows (the chosen model).
    const auto chunk = ossler_test::call(commands::main_dispatcher(), "transcribe_chunk",
                                         commands::Payload::object({{"wavB64", platform::base64_encode(audio)}, {"lang", "en"}}));
    EXPECT_FALSE(chunk.ok);
    EXPECT_NE(chunk.json.find(refused), std::string::npos) << chunk.json;
    // A caller that names the model file itself (the browser view's route).
    auto named = transcribe_wav_with(audio, "en", chosen);
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error(), refused);
    // The status.
    const auto status = commands::Json::parse(ossler_test::call(commands::main_dispatcher(), "engine_status").json);
    EXPECT_EQ(status["ready"], false);
    EXPECT_EQ(status["hint"], refused);
    EXPECT_EQ(engine::model_file_problem(chosen), "this is a folder or another kind of entry, not a file.");

    // A folder or a device named as the model is refused the same way.
    for (const fs::path & other : {home_ / "folder.gguf", fs::path("/dev/zero")}) {
        fs::create_directories(home_ / "folder.gguf");
        auto r = transcribe_wav_with(audio, "en", other);
        ASSERT_FALSE(r) << other;
        EXPECT_EQ(r.error(), "The Ossler could not load the speech model " + other.string() +
                                 ": this is a folder or another kind of entry, not a file.");
    }
    EXPECT_EQ(scripted::loads(), 1);
}

// Opening a model to load it: the opened file is what counts, and one found
// where others may put files (only_if_own) must be this user's or root's.
TEST_F(ModelFile, TheOpenedFileIsWhatIsJudgedAndLoaded) {
    const passwd * other = ::getpwnam("nobody");
    ASSERT_NE(other, nullptr);
    const fs::path mine = home_ / "mine.gguf", theirs = home_ / "theirs.gguf", link = home_ / "link.gguf";
    scripted::write_model(mine);
    scripted::write_model(theirs);
    if (::chown(theirs.c_str(), other->pw_uid, other->pw_gid) != 0) GTEST_SKIP() << "this test needs to give files to another user";
    fs::create_symlink(theirs, link);
    ::mkfifo((home_ / "fifo.gguf").c_str(), 0600);
    struct Case {
        fs::path path;
        bool only_if_own;
        std::string refusal;  // empty: opens
    } cases[] = {
        {mine, true, ""},
        {theirs, false, ""},  // a file the user named is the user's choice
        {theirs, true, theirs.string() + " belongs to another user"},
        {link, true, theirs.string() + " belongs to another user"},
        {home_ / "fifo.gguf", false, "this is a folder or another kind of entry, not a file."},
        {home_ / "missing.gguf", false, "the file cannot be read: No such file or directory (os error 2)"},
    };
    for (const auto & c : cases) {
        auto opened = engine::open_model_file(c.path, c.only_if_own);
        EXPECT_EQ(opened.ok(), c.refusal.empty()) << c.path;
        if (!opened) {
            EXPECT_EQ(opened.error(), c.refusal) << c.path;
            continue;
        }
        EXPECT_EQ(opened->stamp(), engine::stamp_of(c.path)) << c.path;
    }
    // The link is pointed at this user's file once it is open: the open
    // file is still judged, and its name leads to it, not to the new target.
    fs::remove(link);
    fs::create_symlink(mine, link);
    auto opened = engine::open_model_file(link, true);
    ASSERT_TRUE(opened) << opened.error();
    fs::remove(link);
    fs::create_symlink(theirs, link);
    struct stat loaded {}, own {};
    ASSERT_EQ(::stat(opened->load_name().c_str(), &loaded), 0);
    ASSERT_EQ(::stat(mine.c_str(), &own), 0);
    EXPECT_EQ(loaded.st_ino, own.st_ino);
}

}  // namespace
}  // namespace engine_test
