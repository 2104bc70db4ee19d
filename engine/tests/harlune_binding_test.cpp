// The desktop binding: version check, typed errors, run parameters and the
// whisper extension, copying results out, the compute lock, and a run of the
// tests' own architecture end to end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/model.h"
#include "engine_test_arch.h"
#include "engine_test_support.h"
#include "harlune.h"
#include "modelwriter.h"

namespace {

using engine_test::TempDir;
using harlune::ErrorKind;

// Exercises the binding from its pure helpers up to whole runs. The first tests need no model:
// they feed tables of inputs to the version check, the error mapping, the text repair and the
// parameter builder. The Harlune fixture then writes a tiny model file, and its tests load it,
// open sessions and run them on audio made by audio_for from a list of token numbers, this many
// samples to a frame. Results come back as a value or a typed error, so each test looks at ok()
// before it uses a transcript. The last tests cover what sessions of one model share: its compute
// lock, its stream flag and its lifetime.
constexpr int k_frame = 16;

// The comparison uses only the leading numeric part of the engine's version. So "0.4.1-rc2" and
// "0.4.1." both reduce to 0.4.1 and pass, while "v0.4.1" has no leading number and "0.4" is too
// short. A null version is refused like an empty one.
TEST(HarluneVersion, BaseVersionsMustMatch) {
    const struct {
        const char * engine;
        bool ok;
    } cases[] = {{"0.4.1", true}, {"0.4.1-rc2", true}, {"0.4.1.", true},  {"0.4.2", false},
                 {"v0.4.1", false}, {"0.4", false},    {"", false},        {nullptr, false}};
    for (const auto & c : cases) {
        const auto r = harlune::version::check(c.engine);
        EXPECT_EQ(r.ok(), c.ok) << (c.engine ? c.engine : "(null)");
    }
    const auto r = harlune::version::check("0.5.0");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::VersionMismatch);
    EXPECT_EQ(r.error().display(),
              "native library version mismatch: loaded transcribe library is 0.5.0, but these bindings were generated "
              "for 0.4.1 (base versions must match pre-1.0)");
    EXPECT_TRUE(harlune::version::ensure_compatible().ok());
    EXPECT_EQ(harlune::version::base_of("1.2.3abc"), "1.2.3");
}

// The display text is built from a prefix for the kind, the context, the status text and the
// number: status 3 with "ctx" gives "model file not found: " + "ctx: " + "file not found" + "
// (status 3)". An unknown status such as 42 becomes Other, which has no prefix. Rows with a null
// display check the kind alone.
TEST(HarluneErrors, KindAndTextFromStatus) {
    const struct {
        transcribe_status status;
        ErrorKind kind;
        const char * display;
    } cases[] = {
        {1, ErrorKind::InvalidArgument, "invalid argument: ctx: invalid argument (status 1)"},
        {9, ErrorKind::InvalidArgument, "invalid argument: ctx: sample rate mismatch (status 9)"},
        {2, ErrorKind::NotImplemented, "not implemented by this model: ctx: not implemented (status 2)"},
        {3, ErrorKind::FileNotFound, "model file not found: ctx: file not found (status 3)"},
        {5, ErrorKind::ModelLoad, "model load failed: ctx: unsupported architecture (status 5)"},
        {7, ErrorKind::OutOfMemory, "out of memory: ctx: out of memory (status 7)"},
        {8, ErrorKind::Backend, "backend error: ctx: backend error (status 8)"},
        {12, ErrorKind::Unsupported, "unsupported request: ctx: unsupported timestamp granularity (status 12)"},
        {16, ErrorKind::Unsupported, nullptr},
        {13, ErrorKind::Aborted, "operation aborted: ctx: aborted by callback (status 13)"},
        {14, ErrorKind::AbiStructSize, nullptr},
        {17, ErrorKind::InputTooLong, nullptr},
        {18, ErrorKind::OutputTruncated, nullptr},
        {19, ErrorKind::OutputRepetition, nullptr},
        {20, ErrorKind::UnsupportedRole, "unsupported role: ctx: model does not serve the requested role (status 20)"},
        {21, ErrorKind::InputTooShort, "input too short: ctx: input audio too short (status 21)"},
        {42, ErrorKind::Other, "ctx: unknown status (status 42)"},
    };
    for (const auto & c : cases) {
        const harlune::Error e = harlune::error_for_status(c.status, "ctx");
        EXPECT_EQ(e.kind(), c.kind) << c.status;
        if (c.display) {
            EXPECT_EQ(e.display(), c.display);
        }
    }
    // An empty context drops its colon too, so the text does not begin with ": ".
    EXPECT_EQ(harlune::error_for_status(42, "").display(), "unknown status (status 42)");
}

// EF BF BD is the replacement character U+FFFD. The number of replacements follows how far a
// sequence was valid: E2 82 is a good start that merely ends early, so it gives one, whereas ED
// cannot be followed by A0, so ED, A0 and 80 are replaced one by one. Valid text passes unchanged,
// and null gives an empty string.
TEST(HarluneText, InvalidSequencesAreReplaced) {
    const struct {
        const char * in;
        const char * out;
    } cases[] = {
        {"plain", "plain"},
        {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
        {"a\xFFz", "a\xEF\xBF\xBDz"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                     // a cut sequence is one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are invalid
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},         // overlong
    };
    for (const auto & c : cases) EXPECT_EQ(harlune::lossy_utf8(c.in), c.out);
    EXPECT_EQ(harlune::lossy_utf8(nullptr), "");
}

TEST(HarluneRunParams, CopiesAndExtension) {
    harlune::RunOptions o;
    o.task = TRANSCRIBE_TASK_TRANSLATE;
    o.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    o.diarize = TRANSCRIBE_TOGGLE_ON;
    o.draft_tokens = 3;
    o.language = "en";
    o.vocabulary = {"Ossler", "harlune"};
    o.prompt = "context";
    harlune::RunExtension ext;
    ext.whisper.initial_prompt = "before";
    ext.whisper.temperature = 0.5f;
    ext.whisper.seed = 7u;
    o.extension = ext;
    auto b = harlune::build_run_params(o);
    ASSERT_TRUE(b.ok());
    // The parameters hold plain C pointers to text, so they are read here while both o and b are
    // still alive.
    const transcribe_run_params & p = b.value().params;
    // Written as a number, not as sizeof, so that a changed struct_size fails the test.
    EXPECT_EQ(p.struct_size, 104u);
    EXPECT_EQ(p.task, TRANSCRIBE_TASK_TRANSLATE);
    EXPECT_EQ(p.diarize, TRANSCRIBE_TOGGLE_ON);
    EXPECT_EQ(p.draft_tokens, 3);
    EXPECT_STREQ(p.language, "en");
    // An option left unset reaches the engine as a null pointer, not as an empty string; prefix
    // below is the same.
    EXPECT_EQ(p.target_language, nullptr);
    ASSERT_EQ(p.n_vocabulary, 2);
    EXPECT_STREQ(p.vocabulary[1], "harlune");
    EXPECT_STREQ(p.prompt, "context");
    EXPECT_EQ(p.prefix, nullptr);
    const auto * w = static_cast<const transcribe_whisper_run_ext *>(p.ext);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->struct_size, 80u);
    EXPECT_STREQ(w->initial_prompt, "before");
    EXPECT_EQ(w->temperature, 0.5f);
    EXPECT_EQ(w->seed, 7u);
    EXPECT_EQ(w->max_prompt_tokens, 223);  // defaults elsewhere
    EXPECT_FLOAT_EQ(w->no_speech_threshold, 0.6f);

    const struct {
        const char * label;
        // Edits a fresh RunOptions for its case. The strings are built with an explicit length,
        // because the constructor without one would stop at the NUL and "e\0n" would become a
        // valid "e".
        std::function<void(harlune::RunOptions &)> edit;
        // The position counts bytes from 0 within the offending string alone: the vocabulary case
        // reports 0 although the bad word is the second one. A NUL at the very end counts too, as
        // "ab\0" with length 3 reports 2.
        const char * display;
    } nuls[] = {
        {"language", [](auto & r) { r.language = std::string("e\0n", 3); },
         "string contains an interior NUL byte: nul byte found in provided data at position: 1"},
        {"vocabulary", [](auto & r) { r.vocabulary = {"ok", std::string("\0x", 2)}; },
         "string contains an interior NUL byte: nul byte found in provided data at position: 0"},
        {"extension prompt",
         [](auto & r) {
             harlune::RunExtension e;
             e.whisper.initial_prompt = std::string("ab\0", 3);
             r.extension = e;
         },
         "string contains an interior NUL byte: nul byte found in provided data at position: 2"},
    };
    for (const auto & c : nuls) {
        harlune::RunOptions r;
        c.edit(r);
        auto bad = harlune::build_run_params(r);
        ASSERT_FALSE(bad.ok()) << c.label;
        EXPECT_EQ(bad.error().kind(), ErrorKind::Nul);
        EXPECT_EQ(bad.error().display(), c.display);
    }
    // Makes the builder see 2^31 words without allocating them. That is 2147483648, one more than
    // the largest int32_t, so it is the smallest count that must be refused.
    harlune::testing::set_vocabulary_size_override(size_t(1) << 31);
    auto big = harlune::build_run_params(o);
    // Reset before the assertions, since a failed ASSERT leaves the test at once and would carry
    // the override into later tests.
    harlune::testing::set_vocabulary_size_override(0);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().display(), "invalid argument: length 2147483648 exceeds i32::MAX");
}

// The architecture is registered once for the suite, before any model is loaded. The test
// framework builds a new fixture object for each test, so each has its own folder and its own
// m.gguf.
class Harlune : public ::testing::Test {
protected:
    static void SetUpTestSuite() { engine_test::register_arch(); }
    // A failed ASSERT in SetUp keeps the test body from running, so no test goes on without its
    // model file.
    void SetUp() override { ASSERT_TRUE(modelwriter::write_profile("engine_test", dir.file("m.gguf"))); }
    TempDir dir;
};

// Four frames give three tokens, since frame value 0 adds none. The tokens join to " hello
// world!"; text is raw_text without the leading space. "world" and "!" form one word, so there are
// two words for three tokens.
TEST_F(Harlune, LoadsRunsAndReturnsATranscript) {
    auto model = harlune::Model::load(dir.file("m.gguf"));
    ASSERT_TRUE(model.ok()) << model.error().display();
    auto session = model.value().session();
    ASSERT_TRUE(session.ok()) << session.error().display();
    const std::vector<float> audio = engine_test::audio_for({1, 0, 2, 4}, k_frame);
    auto t = session.value().run(audio, {});
    ASSERT_TRUE(t.ok()) << t.error().display();
    EXPECT_EQ(t.value().text, "hello world!");
    EXPECT_EQ(t.value().raw_text, " hello world!");
    EXPECT_EQ(t.value().language, "en");
    EXPECT_EQ(t.value().timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
    ASSERT_EQ(t.value().words.size(), 2u);
    EXPECT_EQ(t.value().words[1].text, "world!");
    // The word begins in the frame with index 2, and its start is 2 ms, so a frame counts as one
    // millisecond.
    EXPECT_EQ(t.value().words[1].t0_ms, 2);
    ASSERT_EQ(t.value().tokens.size(), 3u);
    EXPECT_EQ(t.value().tokens[2].text, "!");
    ASSERT_EQ(t.value().segments.size(), 1u);
    EXPECT_EQ(t.value().segments[0].n_words, 2);
    EXPECT_GE(t.value().timings.load_ms, 0.0f);

    // With the whisper extension (the test architecture accepts its kind).
    harlune::RunOptions o;
    o.extension = harlune::RunExtension{};
    EXPECT_TRUE(session.value().run(audio, o).ok());
}

// The context in a message is the path for a failed load and "run" for a failed run. Requests the
// binding can judge by itself, such as a NUL in a string or an oversized count, fail with its own
// errors and no status number.
TEST_F(Harlune, ErrorsOfLoadAndRun) {
    const std::string missing = dir.file("absent.gguf");
    auto m = harlune::Model::load(missing);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), ErrorKind::FileNotFound);
    EXPECT_EQ(m.error().message(), missing + ": file not found (status 3)");
    EXPECT_EQ(harlune::Model::load(std::string("a\0b", 3)).error().kind(), ErrorKind::Nul);

    auto model = harlune::Model::load(dir.file("m.gguf"));
    ASSERT_TRUE(model.ok());
    auto session = model.value().session();
    ASSERT_TRUE(session.ok());
    auto empty = session.value().run({}, {});
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(empty.error().message(), "run: invalid argument (status 1)");

    // Taken after the earlier calls and compared below, so the check does not depend on how many
    // runs other tests have made.
    const int runs = engine_test::counters().runs;
    harlune::RunOptions nul;
    nul.language = std::string("e\0n", 3);
    const std::vector<float> audio = engine_test::audio_for({1}, k_frame);
    EXPECT_EQ(session.value().run(audio, nul).error().kind(), ErrorKind::Nul);
    EXPECT_EQ(engine_test::counters().runs, runs);  // the engine was never called

    // The count is passed apart from the data, so an oversized length needs no oversized buffer.
    // The refusal has to come before a sample is read, because the real buffer is far shorter than
    // the count.
    auto huge = session.value().run_with_count(audio.data(), uint64_t(1) << 31, {});
    ASSERT_FALSE(huge.ok());
    EXPECT_EQ(huge.error().message(), "length 2147483648 exceeds i32::MAX");

    harlune::RunOptions lang;
    lang.language = "xx";
    auto unsupported = session.value().run(audio, lang);
    EXPECT_EQ(unsupported.error().kind(), ErrorKind::Unsupported);
    // A refused request has produced nothing, so it carries no partial transcript, unlike the
    // truncated, repetitive and aborted runs of the next test.
    EXPECT_EQ(unsupported.error().partial(), nullptr);

    // Three samples do not fill one frame of 16. This is a different error from the empty audio
    // above, which is an invalid argument.
    const float few[3] = {0, 0, 0};
    EXPECT_EQ(session.value().run(few, {}).error().kind(), ErrorKind::InputTooShort);
}

// These three failures still hand over what was decoded so far, attached to the error, so a caller
// can show it.
TEST_F(Harlune, PartialTranscriptsOnTruncationAndRepetition) {
    auto model = harlune::Model::load(dir.file("m.gguf"));
    ASSERT_TRUE(model.ok());
    auto session = model.value().session();
    ASSERT_TRUE(session.ok());

    std::vector<int> many;
    // Cycles through the values 1 to 15, a period long enough that the run ends on the cap and not
    // on the repetition check. Of the 70 frames, 64 tokens are kept.
    for (int i = 0; i < 70; ++i) many.push_back(1 + i % 15);
    auto cut = session.value().run(engine_test::audio_for(many, k_frame), {});
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().kind(), ErrorKind::OutputTruncated);
    EXPECT_EQ(cut.error().message(),
              "run: output truncated: decode hit the context/generation cap before end-of-stream (status 18)");
    ASSERT_NE(cut.error().partial(), nullptr);
    EXPECT_EQ(cut.error().partial()->tokens.size(), 64u);

    std::vector<int> alternating;
    // Even places hold 5 and odd ones 6, so the same pair comes 32 times. The partial text keeps a
    // single round of the loop, "one two".
    for (int i = 0; i < 64; ++i) alternating.push_back(i % 2 ? 6 : 5);
    auto rep = session.value().run(engine_test::audio_for(alternating, k_frame), {});
    ASSERT_FALSE(rep.ok());
    EXPECT_EQ(rep.error().kind(), ErrorKind::OutputRepetition);
    ASSERT_NE(rep.error().partial(), nullptr);
    EXPECT_EQ(rep.error().partial()->text, "one two");

    // The callback stays set on this session and ends whatever run follows, so this case comes
    // last. The partial transcript is present but empty, which differs from having none.
    transcribe_session_set_abort_callback(session.value().raw(), [](void *) { return true; }, nullptr);
    auto aborted = session.value().run(engine_test::audio_for({1}, k_frame), {});
    EXPECT_EQ(aborted.error().kind(), ErrorKind::Aborted);
    ASSERT_NE(aborted.error().partial(), nullptr);
    EXPECT_EQ(aborted.error().partial()->text, "");
}

TEST_F(Harlune, ComputeLockSerialisesRunsOnOneModel) {
    auto model = harlune::Model::load(dir.file("m.gguf"));
    ASSERT_TRUE(model.ok());
    auto a = model.value().session();
    auto b = model.value().session();
    ASSERT_TRUE(a.ok() && b.ok());
    const std::vector<float> audio = engine_test::audio_for({1, 2}, k_frame);

    std::atomic<bool> done{false};
    // Taken before the thread starts, so the run on b has to wait, although b is a session of its
    // own: the lock belongs to the model.
    std::unique_lock<std::mutex> held(model.value().inner()->compute);
    std::thread t([&] {
        auto r = b.value().run(audio, {});
        EXPECT_TRUE(r.ok());
        done = true;
    });
    // Gives the thread time to reach the lock. A thread that is slow to start leaves done false as
    // well, so a busy machine does not make this check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());  // waits for the lock
    // Has to come before join, or this thread would wait for a run that is itself waiting for the
    // lock.
    held.unlock();
    t.join();
    EXPECT_TRUE(done.load());

    // Many runs from two threads on two sessions of one model.
    std::atomic<int> ok{0};
    auto worker = [&](harlune::Session & s) {
        for (int i = 0; i < 20; ++i) ok += s.run(audio, {}).ok() ? 1 : 0;
    };
    // std::ref is needed because std::thread copies its arguments, and the worker takes its
    // session by reference.
    std::thread t1(worker, std::ref(a.value()));
    std::thread t2(worker, std::ref(b.value()));
    t1.join();
    t2.join();
    // Two workers with 20 runs each; a single refused or failed run lowers the sum.
    EXPECT_EQ(ok.load(), 40);

    {
        // The flag is changed under the compute lock. The block ends before the run below, which
        // takes the same mutex and would otherwise wait for itself.
        std::lock_guard<std::mutex> lock(model.value().inner()->compute);
        model.value().inner()->stream_active = true;
    }
    auto busy = a.value().run(audio, {});
    EXPECT_EQ(busy.error().display(),
              "model busy: a stream is active on this model; finish or drop it before run()");
}

// The model object and the result holding it are destroyed at the end of the inner block, while
// the session is moved out. The run afterwards works only if the session itself keeps the loaded
// model alive.
TEST_F(Harlune, SessionKeepsItsModelAlive) {
    std::optional<harlune::Session> session;
    {
        auto model = harlune::Model::load(dir.file("m.gguf"));
        ASSERT_TRUE(model.ok());
        auto s = model.value().session();
        ASSERT_TRUE(s.ok());
        session.emplace(std::move(s.value()));
    }
    auto t = session->run(engine_test::audio_for({3}, k_frame), {});
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t.value().text, "again");
}

}  // namespace
