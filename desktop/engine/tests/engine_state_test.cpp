// What the engine status says about the model it would use: a file that
// cannot be a speech model, a model cut short and a model whose load failed
// are never "ready", and the status names the file and the reason; the
// models set-up installs for this user are found without any variable.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "../../commands/tests/harness.h"
#include "engine/decode.h"
#include "engine/model_file.h"
#include "engine/resolve.h"
#include "engine/turn.h"
#include "fixtures.h"
#include "platform/base64.h"
#include "scripted_family.h"

namespace engine_test {
namespace {

namespace fs = std::filesystem;

void write(const fs::path & p, const std::string & bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

class EngineState : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        scripted::reset();
    }
    // The status command's record, as the interface receives it.
    commands::Json status() {
        const auto answer = ossler_test::call(commands::main_dispatcher(), "engine_status");
        return commands::Json::parse(answer.json);
    }
    fs::path installed_folder() const { return home_ / "data/com.tavelle.ossler/models"; }
};

TEST_F(EngineState, AFileThatCannotBeAModelIsNotReadyAndSaysWhy) {
    const fs::path good = home_ / "good.gguf";
    scripted::write_model(good);
    std::ifstream in(good, std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A real model whose tensor data runs past the end when cut.
    const fs::path story = home_ / "story.gguf";
    write_story_model(story);
    const auto story_size = fs::file_size(story);
    // A whole legacy whisper file.
    const fs::path legacy = home_ / "ggml-tiny.bin";
    ASSERT_NO_FATAL_FAILURE(write_whisper_story(legacy, true));
    std::ifstream legacy_in(legacy, std::ios::binary);
    const std::string legacy_bytes((std::istreambuf_iterator<char>(legacy_in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(legacy_bytes.substr(0, 4), "lmgg");

    struct Case {
        const char * name;
        std::function<fs::path()> make;
        const char * reason;  // empty: ready
    } cases[] = {
        {"a whole model", [&] { return good; }, ""},
        {"a whole legacy model", [&] { return legacy; }, ""},
        // A legacy file is ready only once its settings, filter bank,
        // vocabulary and tensor records read and fit the file.
        {"a legacy model's first bytes", [&] { write(home_ / "ggml-x.bin", std::string("lmgg") + std::string(60, '\0')); return home_ / "ggml-x.bin"; },
         "the file begins like a ggml .bin model, but its contents are damaged or cut short."},
        {"a legacy model cut inside its weights",
         [&] { write(home_ / "ggml-cut.bin", legacy_bytes.substr(0, legacy_bytes.size() - 100)); return home_ / "ggml-cut.bin"; },
         "the file begins like a ggml .bin model, but its contents are damaged or cut short."},
        {"a legacy model cut inside its vocabulary",
         [&] { write(home_ / "ggml-words.bin", legacy_bytes.substr(0, 4 + 44 + 8 + 80 * 201 * 4 + 4 + 100)); return home_ / "ggml-words.bin"; },
         "the file begins like a ggml .bin model, but its contents are damaged or cut short."},
        {"a legacy model with bytes past its last tensor",
         [&] { write(home_ / "ggml-more.bin", legacy_bytes + std::string(7, '\1')); return home_ / "ggml-more.bin"; },
         "the file begins like a ggml .bin model, but its contents are damaged or cut short."},
        {"a text file", [&] { write(home_ / "notamodel", "hello, I am text\n"); return home_ / "notamodel"; },
         "the file is not a speech model (neither a GGUF file nor a ggml .bin file)."},
        {"an empty file", [&] { write(home_ / "empty.gguf", ""); return home_ / "empty.gguf"; },
         "the file is not a speech model (neither a GGUF file nor a ggml .bin file)."},
        {"a GGUF header cut inside", [&] { write(home_ / "head.gguf", whole.substr(0, 12)); return home_ / "head.gguf"; },
         "the file begins like a GGUF model, but its header is damaged."},
        {"a model cut inside its weights",
         [&] {
             fs::copy_file(story, home_ / "cut.gguf", fs::copy_options::overwrite_existing);
             ::truncate((home_ / "cut.gguf").c_str(), static_cast<off_t>(story_size - 100));
             return home_ / "cut.gguf";
         },
         "the file is cut short"},
        {"a folder", [&] { fs::create_directories(home_ / "folder.gguf"); return home_ / "folder.gguf"; },
         "this is a folder or another kind of entry, not a file."},
        // Nothing waits for a writer: the status answers at once.
        {"a FIFO", [&] { ::mkfifo((home_ / "fifo.gguf").c_str(), 0600); return home_ / "fifo.gguf"; },
         "this is a folder or another kind of entry, not a file."},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path model = c.make();
        use_model(model);
        const auto s = status();
        EXPECT_EQ(s["model"], model.string());
        if (*c.reason == '\0') {
            EXPECT_EQ(s["ready"], true);
            EXPECT_TRUE(s["hint"].is_null());
            continue;
        }
        EXPECT_EQ(s["ready"], false);
        const std::string hint = s["hint"].get<std::string>();
        EXPECT_EQ(hint.rfind("The Ossler could not load the speech model " + model.string() + ": " + c.reason, 0), 0u) << hint;
    }
}

TEST_F(EngineState, AModelWhoseLoadFailedIsNotReadyUntilItsFileChanges) {
    const fs::path model = home_ / "m.gguf";
    scripted::write_model(model);
    use_model(model);
    EXPECT_EQ(status()["ready"], true);  // not tried yet, and it looks whole

    scripted::script().refuse_session = true;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(engine::transcribe_wav_with(wav({.samples = tone(1600)}), "en"));
    testing::internal::GetCapturedStderr();
    auto s = status();
    EXPECT_EQ(s["ready"], false);
    EXPECT_EQ(s["model"], model.string());
    EXPECT_EQ(s["hint"].get<std::string>().rfind("The Ossler could not load the speech model " + model.string() + ": ", 0), 0u)
        << s["hint"];

    // In German too, since the interface shows it as it is.
    i18n::set_active("de");
    EXPECT_EQ(status()["hint"].get<std::string>().rfind("Der Ossler konnte das Sprachmodell " + model.string(), 0), 0u);
    i18n::set_active("en");

    // A new file at the same place is a new model, not tried yet.
    scripted::script().refuse_session = false;
    scripted::write_model(home_ / "new.gguf");
    fs::rename(home_ / "new.gguf", model);
    EXPECT_EQ(status()["ready"], true);
    EXPECT_TRUE(engine::transcribe_wav_with(wav({.samples = tone(1600)}), "en"));
}

TEST_F(EngineState, TheInstalledModelIsUsedWithoutAnyChoice) {
    EXPECT_FALSE(engine::resolve());
    EXPECT_EQ(status()["ready"], false);

    // Voice-activity models are no speech models, whatever their name sorts as.
    write(installed_folder() / "silero-vad-v6.gguf", "GGUF");
    EXPECT_FALSE(engine::resolve());
    scripted::write_model(installed_folder() / "moonshine-tiny-en.gguf");
    scripted::write_model(installed_folder() / "parakeet-x.gguf");
    auto found = engine::resolve();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->model, installed_folder() / "moonshine-tiny-en.gguf");
    EXPECT_EQ(status()["ready"], true);

    // A chosen model, and the variable, still come first.
    use_model(installed_folder() / "parakeet-x.gguf");
    EXPECT_EQ(engine::resolve()->model, installed_folder() / "parakeet-x.gguf");
}

TEST_F(EngineState, TheStatusAnswersWhileTheEngineIsBusy) {
    // The page asks for the status with a bound on the wait and calls the
    // program unreachable past it; a decode on a slow machine takes seconds,
    // and live windows queue behind it. Whatever holds the engine (a decode,
    // a model load, the decode turn taken by other work such as a refine
    // job's word step) with windows queued behind it, the status answers the
    // same record as on an idle engine, without waiting for any of it.
    using namespace std::chrono_literals;
    const fs::path model = home_ / "m.gguf";
    scripted::write_model(model);
    use_model(model);
    const commands::Json idle = status();
    ASSERT_EQ(idle["ready"], true);
    ASSERT_EQ(idle["model"], model.string());

    const auto window = commands::Payload::object(
        {{"wavB64", platform::base64_encode(wav({.samples = tone(1600)}))}, {"lang", "en"}});
    constexpr std::size_t kQueued = 8;  // windows waiting behind the held work

    enum class Hold { decode, load, turn };
    const struct {
        const char * name;
        Hold hold;
    } cases[] = {
        {"a decode that runs", Hold::decode},
        {"a model that loads", Hold::load},
        {"the decode turn held by other work", Hold::turn},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        engine::unload();  // each case loads the model anew
        std::promise<void> entered, release;
        std::shared_future<void> go = release.get_future().share();
        auto first = std::make_shared<std::atomic<bool>>(true);
        const auto hold_first = [&entered, go, first] {
            if (!first->exchange(false)) return;
            entered.set_value();
            go.wait();
        };
        scripted::script().run = [&](std::span<const float>, const std::optional<std::string> &) {
            if (c.hold == Hold::decode) hold_first();
            return scripted::Reply{};
        };
        scripted::script().load = [&] {
            if (c.hold == Hold::load) hold_first();
        };
        std::unique_ptr<engine::DecodeTurn> turn;
        if (c.hold == Hold::turn) {
            turn = std::make_unique<engine::DecodeTurn>(engine::decode_turn());
            entered.set_value();
        }

        // The held call (unless the test holds the turn itself) and the queued ones.
        std::vector<std::future<commands::Answer>> calls;
        for (std::size_t i = 0; i < kQueued + (c.hold == Hold::turn ? 0 : 1); ++i)
            calls.push_back(std::async(std::launch::async, [&window] {
                return ossler_test::call(commands::main_dispatcher(), "transcribe_chunk", window);
            }));
        ASSERT_EQ(entered.get_future().wait_for(30s), std::future_status::ready);
        const auto guard = std::chrono::steady_clock::now() + 30s;
        while (engine::testing::waiting_turns() < kQueued && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(engine::testing::waiting_turns(), kQueued);

        // Asked now, while everything above is held.
        auto asked = std::async(std::launch::async, [this] { return status(); });
        const bool answered = asked.wait_for(30s) == std::future_status::ready;
        EXPECT_TRUE(answered) << "the status waited for the held work";
        if (turn) turn.reset();
        else release.set_value();
        EXPECT_EQ(asked.get(), idle);
        for (auto & call : calls) {
            const commands::Answer a = call.get();
            EXPECT_TRUE(a.ok) << a.json;
        }
        EXPECT_EQ(engine::testing::waiting_turns(), 0u);
    }
    scripted::script() = scripted::Script{};
}

}  // namespace
}  // namespace engine_test
