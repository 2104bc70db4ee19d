// A legacy whisper model file (ggml-*.bin) as the speech model: the program
// reports it ready and then transcribes with it through transcribe_chunk,
// whether it is named by the variable or found as models/ggml-base.bin.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <filesystem>

#include "../../commands/tests/harness.h"
#include "fixtures.h"
#include "platform/base64.h"

namespace engine_test {
namespace {

using ossler_test::call;

commands::Payload chunk_args(const std::string & lang) {
    return commands::Payload::object({{"wavB64", platform::base64_encode(wav({.samples = tone(32000)}))}, {"lang", lang}});
}

// Words share out each segment's time: "hello world" 0-1000 ms, "the cat"
// 1020-2500 ms as the story says it, held to the end of the 2 s chunk.
constexpr const char * kStory =
    R"({"text":"hello world the cat","words":[{"w":"hello","t0":0,"t1":500},{"w":"world","t0":500,"t1":1000},)"
    R"({"w":"the","t0":1020,"t1":1510},{"w":"cat","t0":1510,"t1":2000}]})";

class WhisperChunk : public EngineTest {};

TEST_F(WhisperChunk, ALegacyModelReportedReadyTranscribes) {
    const auto model = home_ / "ggml-tiny.bin";
    write_whisper_story(model, true);
    use_model(model);
    const auto status = call(commands::main_dispatcher(), "engine_status");
    EXPECT_EQ(status.json, R"({"ready":true,"flavor":"harlune.cpp","model":")" + model.string() + R"(","hint":null})");
    for (const char * lang : {"auto", "en", "de"}) {
        const auto a = call(commands::main_dispatcher(), "transcribe_chunk", chunk_args(lang));
        EXPECT_TRUE(a.ok) << lang << ": " << a.json;
        EXPECT_EQ(a.json, kStory) << lang;
    }
    EXPECT_EQ(engine::resident_path(), model);
}

TEST_F(WhisperChunk, AnEnglishOnlyModelTakesAnyLanguageSetting) {
    // The model refuses German; the transcription is retried without a language.
    const auto model = home_ / "ggml-tiny.en.bin";
    write_whisper_story(model, false);
    use_model(model);
    for (const char * lang : {"de", "en", "auto"}) {
        const auto a = call(commands::main_dispatcher(), "transcribe_chunk", chunk_args(lang));
        EXPECT_TRUE(a.ok) << lang << ": " << a.json;
        EXPECT_EQ(a.json, kStory) << lang;
    }
}

TEST_F(WhisperChunk, TheFallbackModelsGgmlBaseBinTranscribes) {
    // The working folder is a source root; its models/ggml-base.bin is the last candidate.
    const auto root = home_ / "checkout";
    std::filesystem::create_directories(root / "models");
    write_whisper_story(root / "models" / "ggml-base.bin", true);
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(root);
    const auto status = call(commands::main_dispatcher(), "engine_status");
    const auto a = call(commands::main_dispatcher(), "transcribe_chunk", chunk_args("auto"));
    std::filesystem::current_path(old);
    EXPECT_NE(status.json.find(R"("ready":true)"), std::string::npos) << status.json;
    EXPECT_NE(status.json.find("models/ggml-base.bin"), std::string::npos) << status.json;
    EXPECT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, kStory);
}

// The walk up from the working folder passes shared folders (a program
// started in /tmp): a models/ggml-base.bin that another user could have put
// there is never the speech model, while the user's own checkout still is,
// also one made under a user-private group's umask.
TEST_F(WhisperChunk, TheFallbackModelIsOnlyOneThisUserPlaced) {
    const passwd * other = ::getpwnam("nobody");
    ASSERT_NE(other, nullptr);
    struct Case {
        const char * what;
        std::function<bool(const std::filesystem::path & folder, const std::filesystem::path & file)> make;
        bool used;
    };
    const auto mode = [](const std::filesystem::path & p, mode_t m) { return ::chmod(p.c_str(), m) == 0; };
    const auto owner = [&](const std::filesystem::path & p) { return ::chown(p.c_str(), other->pw_uid, other->pw_gid) == 0; };
    const Case cases[] = {
        {"this user's folder", [](auto &, auto &) { return true; }, true},
        {"this user's folder, writable by the user's own group", [&](auto & folder, auto &) { return mode(folder, 0775); },
         true},
        {"a folder anyone may write", [&](auto & folder, auto &) { return mode(folder, 0777); }, false},
        {"a file anyone may write", [&](auto &, auto & file) { return mode(file, 0666); }, false},
        {"a working folder anyone may write", [&](auto & folder, auto &) { return mode(folder.parent_path(), 0777); },
         false},
        {"a folder of another user", [&](auto & folder, auto &) { return owner(folder); }, false},
        {"a file of another user", [&](auto &, auto & file) { return owner(file); }, false},
        {"a folder another group may write",
         [&](auto & folder, auto &) { return ::chown(folder.c_str(), -1, other->pw_gid) == 0 && mode(folder, 0775); },
         false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const auto root = home_ / ("shared-" + std::to_string(&c - cases));
        std::filesystem::create_directories(root / "models");
        const auto file = root / "models" / "ggml-base.bin";
        write_whisper_story(file, true);
        if (!c.make(root / "models", file)) GTEST_SKIP() << "this test needs to own files as another user";
        const auto old = std::filesystem::current_path();
        std::filesystem::current_path(root);
        const auto status = call(commands::main_dispatcher(), "engine_status");
        std::filesystem::current_path(old);
        EXPECT_EQ(status.json.find(file.string()) != std::string::npos, c.used) << status.json;
        engine::unload();
    }
}

}  // namespace
}  // namespace engine_test
