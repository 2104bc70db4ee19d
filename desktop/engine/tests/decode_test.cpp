// The transcription path around the engine: the resident model's load,
// reuse, replacement and unloading, the language retry, failures and their
// messages, and the decode turn. The model family here is scripted.
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "../../commands/tests/harness.h"
#include "cpus.h"
#include "engine/activity.h"
#include "fixtures.h"
#include "platform/base64.h"
#include "scripted_family.h"

namespace engine_test {
namespace {

namespace fs = std::filesystem;
using engine::transcribe_wav_with;

class Decode : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        scripted::reset();
        a_ = home_ / "a.gguf";
        b_ = home_ / "b.gguf";
        scripted::write_model(a_);
        scripted::write_model(b_);
        use_model(a_);
    }
    const std::string audio_ = wav({.samples = tone(1600)});
    fs::path a_, b_;
};

TEST_F(Decode, TheResidentModelIsLoadedOnceAndReplacedOnAChange) {
    EXPECT_FALSE(engine::resident_path());
    ASSERT_TRUE(transcribe_wav_with(audio_, "en"));
    ASSERT_TRUE(transcribe_wav_with(audio_, "en"));
    EXPECT_EQ(scripted::loads(), 1);
    EXPECT_EQ(engine::resident_path(), a_);

    // An explicit model replaces the resolved one; the same path written
    // differently is the same model.
    ASSERT_TRUE(transcribe_wav_with(audio_, "en", b_));
    ASSERT_TRUE(transcribe_wav_with(audio_, "en", home_ / "." / "b.gguf"));
    EXPECT_EQ(scripted::loads(), 2);
    EXPECT_EQ(engine::resident_path(), b_);

    engine::unload_model(a_);  // not the resident one
    EXPECT_EQ(engine::resident_path(), b_);
    engine::unload_model(b_);
    EXPECT_FALSE(engine::resident_path());
    ASSERT_TRUE(transcribe_wav_with(audio_, "en"));
    EXPECT_EQ(scripted::loads(), 3);
    engine::unload();
    EXPECT_FALSE(engine::resident_path());
    EXPECT_EQ(scripted::runs(), 5);
}

TEST_F(Decode, ALanguageTheModelRefusesIsDroppedUntilAnotherModelLoads) {
    std::vector<std::optional<std::string>> seen;
    scripted::script().run = [&](std::span<const float>, const std::optional<std::string> & lang) {
        seen.push_back(lang);
        return scripted::Reply{};
    };
    ASSERT_TRUE(transcribe_wav_with(audio_, "auto"));  // no language, no retry
    ASSERT_TRUE(transcribe_wav_with(audio_, "de"));
    // "fr" is not among the model's languages: the engine refuses it before
    // the run, and the same call runs again without a language.
    auto r = transcribe_wav_with(audio_, "fr");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(transcribe_wav_with(audio_, "de"));  // no language from now on
    ASSERT_TRUE(transcribe_wav_with(audio_, "de", b_));  // another model: languages again
    const std::vector<std::optional<std::string>> want = {std::nullopt, "de", std::nullopt, std::nullopt, "de"};
    EXPECT_EQ(seen, want);
}

TEST_F(Decode, TextAndWordsOfTheResult) {
    scripted::script().run = [](std::span<const float> samples, const std::optional<std::string> &) {
        EXPECT_EQ(samples.size(), 1600u);
        return scripted::Reply{TRANSCRIBE_STATUS_OK,
                               "hello [MUSIC] world (inaudible) *sigh* ok [applause]",
                               {{"hello", 0, 300}, {"[MUSIC]", 300, 400}, {" world ", 400, 700}, {"(inaudible)", 700, 800},
                                {"*sigh*", 800, 900}, {"ok", 900, 1000}, {"[applause]", 1000, 1100}},
                               {}};
    };
    auto r = transcribe_wav_with(audio_, "en");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "hello world ok [applause]");
    ASSERT_EQ(r->words.size(), 3u);
    EXPECT_EQ(r->words[1].text, "world");
    EXPECT_EQ(r->words[1].t0, 400);
    EXPECT_EQ(r->words[2].t1, 1000);
}

TEST_F(Decode, FailuresSayWhatFailed) {
    const fs::path broken = home_ / "broken.gguf";
    std::ofstream(broken) << "not a model";
    const fs::path no_session = home_ / "c.gguf";
    scripted::write_model(no_session);

    // A run failure keeps the resident model.
    scripted::script().run = [](std::span<const float>, const std::optional<std::string> &) {
        return scripted::Reply{TRANSCRIBE_STATUS_BACKEND_ERROR, {}, {}, {}};
    };
    testing::internal::CaptureStderr();
    auto r = transcribe_wav_with(audio_, "en");
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The speech model could not transcribe this audio: backend error: run: backend error (status 8)");
    EXPECT_NE(log.find("[engine] in-process run failed: backend error: run: backend error (status 8); trying CLI"),
              std::string::npos)
        << log;
    EXPECT_EQ(engine::resident_path(), a_);

    // A model that stops on this audio (repeating, or past its output budget) is told plainly,
    // without the engine's status; the log keeps it.
    for (const auto status : {TRANSCRIBE_STATUS_OUTPUT_REPETITION, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED}) {
        scripted::script().run = [status](std::span<const float>, const std::optional<std::string> &) {
            return scripted::Reply{status, {}, {}, {}};
        };
        testing::internal::CaptureStderr();
        r = transcribe_wav_with(audio_, "en");
        log = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "The speech model could not make out the speech in this audio.");
        EXPECT_NE(log.find("(status " + std::to_string(status) + "); trying CLI"), std::string::npos) << log;
    }

    // A file that does not load fails once with a log line, and later calls
    // fail at once with the same reason, without a new attempt.
    for (int i = 0; i < 2; ++i) {
        testing::internal::CaptureStderr();
        r = transcribe_wav_with(audio_, "en", broken);
        log = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().rfind("The Ossler could not load the speech model " + broken.string() + ": model load failed: ", 0),
                  0u)
            << r.error();
        EXPECT_EQ(log.find("[engine] in-process load failed for " + broken.string()) != std::string::npos, i == 0) << log;
    }
    EXPECT_EQ(engine::resident_path(), a_);  // the old model stays until a new one opens

    // A session that does not open counts as a failed load too.
    scripted::script().refuse_session = true;
    testing::internal::CaptureStderr();
    r = transcribe_wav_with(audio_, "en", no_session);
    log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The Ossler could not load the speech model " + no_session.string() +
                             ": out of memory: session init: out of memory (status 7)");
    EXPECT_NE(log.find("[engine] session failed for " + no_session.string()), std::string::npos) << log;
    scripted::script().refuse_session = false;
    EXPECT_FALSE(transcribe_wav_with(audio_, "en", no_session));
    EXPECT_EQ(scripted::loads(), 2);

    // In German.
    i18n::set_active("de");
    r = transcribe_wav_with(std::string(50, 'x'), "en");
    EXPECT_EQ(r.error(), "Die Aufnahme ist kein WAV mit 16 kHz, Mono und 16 Bit: The audio data is not a WAV file.");
}

TEST_F(Decode, TheDecodeTurnLetsOneTranscriptionDecodeAtATime) {
    // A holder of the turn (as the word step of a refine job) keeps every
    // transcription out: not even the model loads meanwhile.
    std::future<bool> waiting;
    {
        engine::DecodeTurn held = engine::decode_turn();
        waiting = std::async(std::launch::async, [&] { return bool(transcribe_wav_with(audio_, "en")); });
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        EXPECT_EQ(scripted::loads(), 0);
    }
    EXPECT_TRUE(waiting.get());

    // Concurrent calls on two models never overlap, whatever the model.
    std::atomic<int> inside{0}, most{0};
    scripted::script().run = [&](std::span<const float>, const std::optional<std::string> &) {
        const int now = ++inside;
        int m = most.load();
        while (now > m && !most.compare_exchange_weak(m, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --inside;
        return scripted::Reply{};
    };
    std::vector<std::future<bool>> calls;
    for (int i = 0; i < 6; ++i) {
        calls.push_back(std::async(std::launch::async, [&, i] {
            return bool(transcribe_wav_with(audio_, "en", i % 2 ? a_ : b_));
        }));
    }
    for (auto & c : calls) EXPECT_TRUE(c.get());
    EXPECT_EQ(most.load(), 1);
}

TEST_F(Decode, UnloadWaitsForARunningDecode) {
    std::promise<void> entered, release;
    auto go = release.get_future().share();
    scripted::script().run = [&](std::span<const float>, const std::optional<std::string> &) {
        entered.set_value();
        go.wait();
        return scripted::Reply{};
    };
    auto decode = std::async(std::launch::async, [&] { return bool(transcribe_wav_with(audio_, "en")); });
    entered.get_future().wait();
    auto unloading = std::async(std::launch::async, [] { engine::unload(); });
    EXPECT_EQ(unloading.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    EXPECT_TRUE(decode.get());
    unloading.get();
    EXPECT_FALSE(engine::resident_path());
}

// Audio of silent and loud stretches: {seconds, loud}.
std::string stretches(std::initializer_list<std::pair<double, bool>> parts) {
    std::vector<int16_t> pcm;
    for (const auto & [seconds, loud] : parts) {
        const auto n = static_cast<std::size_t>(seconds * 16000);
        const std::vector<int16_t> t = tone(n);
        for (std::size_t i = 0; i < n; ++i) pcm.push_back(loud ? t[i] : int16_t{0});
    }
    return wav({.samples = pcm});
}

TEST_F(Decode, TheModelHearsTheSpeechAndTimesCountFromTheStartOfTheRecording) {
    // Speech at 2-3 s and 6-6.5 s: the model hears 1.9-3.5 s and 5.5-6.7 s
    // (0.1 s before the speech, 0.2 s after it, the pause between shortened
    // to 1 s), the speech itself untouched; its words come back on the clock
    // of the whole recording.
    std::vector<float> heard;
    scripted::script().run = [&](std::span<const float> samples, const std::optional<std::string> &) {
        heard.assign(samples.begin(), samples.end());
        return scripted::Reply{TRANSCRIBE_STATUS_OK,
                               "first [MUSIC] second",
                               {{"first", 100, 400}, {"[MUSIC]", 400, 500}, {"second", 1700, 2000}},
                               {}};
    };
    auto r = transcribe_wav_with(stretches({{2, false}, {1, true}, {3, false}, {0.5, true}, {1, false}}), "en");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(scripted::runs(), 1);
    ASSERT_EQ(heard.size(), 44800u);
    const std::vector<int16_t> t = tone(16000);
    for (std::size_t i : {0u, 1234u, 15999u}) EXPECT_EQ(heard[1600 + i], t[i] / 32768.0f) << i;
    for (std::size_t i : {0u, 7999u}) EXPECT_EQ(heard[25600 + 8000 + i], t[i] / 32768.0f) << i;
    EXPECT_EQ(r->text, "first second");
    EXPECT_EQ(r->words, (std::vector<engine::DecodedWord>{{"first", 2000, 2300}, {"second", 5600, 5900}}));

    // Silence alone reaches the model whole: no rule decides that it holds
    // nothing.
    ASSERT_TRUE(transcribe_wav_with(stretches({{1, false}}), "en"));
    EXPECT_EQ(heard.size(), 16000u);
}

TEST_F(Decode, ALongRecordingIsTranscribedPieceByPiece) {
    // Two stretches of 12 s cannot share a piece: two decodes, their texts
    // joined and their words on the clock of the recording.
    const std::string recording = stretches({{12, true}, {2, false}, {12, true}});
    std::vector<std::string> said = {"one", "two"};
    std::vector<std::size_t> heard;
    scripted::script().run = [&](std::span<const float> samples, const std::optional<std::string> &) {
        heard.push_back(samples.size());
        const std::string w = said[heard.size() - 1];
        if (w.empty()) return scripted::Reply{};
        return scripted::Reply{TRANSCRIBE_STATUS_OK, w, {{w, 0, 100}}, {}};
    };
    auto r = transcribe_wav_with(recording, "en");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(heard, (std::vector<std::size_t>{195200, 193600}));
    EXPECT_EQ(r->text, "one two");
    EXPECT_EQ(r->words, (std::vector<engine::DecodedWord>{{"one", 0, 100}, {"two", 13900, 14000}}));

    // A piece that hears nothing adds nothing.
    heard.clear();
    said = {"", "two"};
    r = transcribe_wav_with(recording, "en");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->text, "two");
    EXPECT_EQ(r->words, (std::vector<engine::DecodedWord>{{"two", 13900, 14000}}));

    // A piece that fails fails the call.
    int calls = 0;
    scripted::script().run = [&](std::span<const float>, const std::optional<std::string> &) {
        return scripted::Reply{++calls < 2 ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_BACKEND_ERROR, {}, {}, {}};
    };
    testing::internal::CaptureStderr();
    EXPECT_FALSE(transcribe_wav_with(recording, "en"));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, 2);
}

TEST_F(Decode, APieceTheModelStopsOnKeepsTheRestOfALongRecording) {
    // The model stops on one piece (its output began repeating, or ran past its budget): the
    // other pieces and what the model gave before the stop are kept; only a recording of one
    // piece, or one where no piece gave a word, is answered plainly as not made out.
    const std::string two_pieces = stretches({{12, true}, {2, false}, {12, true}});
    const std::string one_piece = stretches({{6, true}});
    const auto stopped = [](transcribe_status s, std::string text) {
        scripted::Reply r{s, text, {}, {}};
        if (!text.empty()) r.words = {{text, 0, 100}};
        return r;
    };
    struct Case {
        const char * name;
        const std::string & recording;
        std::vector<scripted::Reply> replies;
        std::optional<std::string> text;  // none: the call fails as not made out
    };
    const Case cases[] = {
        {"a repeating second piece keeps the first and its own start", two_pieces,
         {stopped(TRANSCRIBE_STATUS_OK, "one"), stopped(TRANSCRIBE_STATUS_OUTPUT_REPETITION, "two")}, "one two"},
        {"a first piece past its budget with no words", two_pieces,
         {stopped(TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, ""), stopped(TRANSCRIBE_STATUS_OK, "two")}, "two"},
        {"every piece stopped, with words", two_pieces,
         {stopped(TRANSCRIBE_STATUS_OUTPUT_REPETITION, "one"), stopped(TRANSCRIBE_STATUS_OUTPUT_REPETITION, "")}, "one"},
        {"every piece stopped, no word", two_pieces,
         {stopped(TRANSCRIBE_STATUS_OUTPUT_REPETITION, ""), stopped(TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, "")}, std::nullopt},
        {"one piece stopped, with words", one_piece, {stopped(TRANSCRIBE_STATUS_OUTPUT_REPETITION, "one")}, std::nullopt},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t calls = 0;
        scripted::script().run = [&](std::span<const float>, const std::optional<std::string> &) {
            return c.replies.at(calls++);
        };
        testing::internal::CaptureStderr();
        auto r = transcribe_wav_with(c.recording, "en");
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(calls, c.replies.size());
        if (!c.text) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "The speech model could not make out the speech in this audio.");
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->text, *c.text);
        EXPECT_NE(log.find("[engine] the model stopped on the piece at "), std::string::npos) << log;
    }
}

TEST_F(Decode, NoPieceStartsAfterTheDeadline) {
    // The first of two pieces runs until past the deadline: the second is not decoded.
    int runs = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    scripted::script().run = [&](std::span<const float>, const std::optional<std::string> &) {
        ++runs;
        std::this_thread::sleep_until(deadline + std::chrono::milliseconds(20));
        return scripted::Reply{TRANSCRIBE_STATUS_OK, "one", {{"one", 0, 100}}, {}};
    };
    const std::string recording = stretches({{12, true}, {2, false}, {12, true}});
    auto r = transcribe_wav_with(recording, "en", std::nullopt, deadline);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The transcription ran out of time.");
    EXPECT_EQ(runs, 1);
    // Without a deadline, both pieces are heard.
    runs = 0;
    ASSERT_TRUE(transcribe_wav_with(recording, "en"));
    EXPECT_EQ(runs, 2);
}

TEST_F(Decode, AResultWithoutTimesSpansTheSpeechOfItsPiece) {
    scripted::script().run = [](std::span<const float>, const std::optional<std::string> &) {
        return scripted::Reply{TRANSCRIBE_STATUS_OK, "one two", {}, {{"one two", 0, 0}}, TRANSCRIBE_TIMESTAMPS_NONE};
    };
    auto r = transcribe_wav_with(stretches({{2, false}, {1, true}, {1, false}}), "en");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->words, (std::vector<engine::DecodedWord>{{"one", 2000, 2500}, {"two", 2500, 3000}}));
}

TEST_F(Decode, ALiveWindowWaitsForAtMostOnePieceOfALongRecording) {
    // A recording with three stretches of 12 s of speech is three decodes; a
    // short window that arrives during the first goes before the second.
    std::promise<void> entered, release;
    auto go = release.get_future().share();
    std::mutex lock;
    std::vector<std::size_t> order;
    scripted::script().run = [&](std::span<const float> samples, const std::optional<std::string> &) {
        std::size_t n;
        {
            std::lock_guard<std::mutex> g(lock);
            order.push_back(samples.size());
            n = order.size();
        }
        if (n == 1) {
            entered.set_value();
            go.wait();
        }
        return scripted::Reply{};
    };
    const std::string recording = stretches({{12, true}, {2, false}, {12, true}, {2, false}, {12, true}});
    auto upload = std::async(std::launch::async, [&] { return bool(transcribe_wav_with(recording, "auto")); });
    entered.get_future().wait();
    auto window = std::async(std::launch::async, [&] { return bool(transcribe_wav_with(audio_, "auto")); });
    while (engine::testing::waiting_turns() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    release.set_value();
    EXPECT_TRUE(upload.get());
    EXPECT_TRUE(window.get());
    EXPECT_EQ(order, (std::vector<std::size_t>{195200, 1600, 196800, 193600}));
}

TEST_F(Decode, ALiveWindowLeavesRoomForTheMeetingAFileDoesNot) {
    // The engine's default thread count follows the kind of work on the
    // calling thread: a window of live capture (transcribe_chunk) is live
    // work, a file handed to the transcription (the agent tool's way) is not.
    std::vector<cpus::Work> seen;
    scripted::script().run = [&](std::span<const float>, const std::optional<std::string> &) {
        seen.push_back(cpus::current_work());
        return scripted::Reply{};
    };
    const auto args = commands::Payload::object({{"wavB64", platform::base64_encode(audio_)}, {"lang", "en"}});
    const auto a = ossler_test::call(commands::main_dispatcher(), "transcribe_chunk", args);
    ASSERT_TRUE(a.ok) << a.json;
    ASSERT_TRUE(transcribe_wav_with(audio_, "en"));
    EXPECT_EQ(seen, (std::vector<cpus::Work>{cpus::Work::live, cpus::Work::batch}));
}

TEST(Activity, TheWindowExcludesItsOwnLength) {
    using namespace std::chrono_literals;
    const auto now = engine::Clock::now();
    EXPECT_FALSE(engine::within(std::nullopt, now, 30s));
    EXPECT_TRUE(engine::within(now - 29s, now, 30s));
    EXPECT_FALSE(engine::within(now - 30s, now, 30s));
    EXPECT_FALSE(engine::within(now - 31s, now, 30s));

    engine::note_decode();
    EXPECT_TRUE(engine::capturing(1h));
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(engine::capturing(1ms));
}

}  // namespace
}  // namespace engine_test
