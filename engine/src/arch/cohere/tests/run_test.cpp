// The cohere run on tiny models: the stop rules driven by a forcing head
// bias, the prompt and its language, cache reuse, abort, input checks and
// agreement of the two decoding paths.
#include <filesystem>
#include <optional>

#include "cohere_fixture.h"

namespace cohere_test {
namespace {

// Each row gives the forced token, the context size (0 for the default), and the status, text and
// log line expected at the end. The prompt takes ten positions, so a context of 20 leaves room for
// 10 tokens, 50 for 40 and 11 for 1. Of those 40 tokens 39 are dropped as repeats and one stays,
// while the 10 tokens of the smaller budget are all kept.
TEST(CohereRun, HeadBiasForcingDrivesEveryStopRule) {
    const std::string hello = "hello";
    std::string ten;
    // Each decoded token brings its own leading space. The full text has none at its start, which
    // is why the row compares with ten.substr(1).
    for (int i = 0; i < 10; ++i) ten += " hello";
    const std::vector<engine_test::RunEnd> cases = {
        {"end first: empty result", mw::kEnd, 0, TRANSCRIBE_STATUS_OK, "", ""},
        {"repetition", mw::kHello, 0, TRANSCRIBE_STATUS_OUTPUT_REPETITION, hello,
         "cohere run: output began repeating a 1-token block; decode stopped with the repeats dropped (1 tokens "
         "kept). The transcript may be incomplete."},
        {"context budget", mw::kHello, 20, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, ten.substr(1),
         "cohere run: output truncated at 10 tokens — decode reached the context/budget before end-of-stream; "
         "transcript may be incomplete."},
        {"budget stop trims a repeating tail", mw::kHello, 50, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, hello,
         "cohere run: dropped 39 tokens of a repeating 1-token block at the budget stop"},
        {"one position after the prompt", mw::kHello, 11, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, hello,
         "cohere run: output truncated at 1 tokens — decode reached the context/budget before end-of-stream; "
         "transcript may be incomplete."},
    };
    // The helper gets a writer instead of a finished file, because each row needs a model whose
    // head bias forces that row's token.
    engine_test::expect_cpu_run_ends(
        cases, [](const TempDir & dir, int32_t forced) { return write_model(dir, "m.gguf", forcing(forced)); });
}

}  // namespace
}  // namespace cohere_test

namespace cohere_test {
namespace {

namespace co = transcribe::cohere;

TEST(CohereRun, TextsOfOneDecodedWord) {
    TempDir dir;
    ModelPtr m = load(write_model(dir, "m.gguf", forcing(mw::kHello)), nullptr, TRANSCRIBE_BACKEND_CPU);
    SessionPtr s = session(m.get(), 1, 0, 11);  // one position after the ten-token prompt
    const Outcome o = run_once(s.get(), signal(8000));
    EXPECT_EQ(o.status, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    // The raw text keeps the token's leading space; the full text and the segment's text below are
    // trimmed.
    EXPECT_EQ(o.raw, " hello");
    EXPECT_EQ(o.full, "hello");
    ASSERT_EQ(o.segments, 1);
    transcribe_segment seg;
    // The struct is initialised before the library fills it, as with the run parameters elsewhere
    // in these tests.
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(s.get(), 0, &seg), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(seg.text, "hello");
    EXPECT_EQ(seg.t0_ms, 0);
    // Without timestamps the single segment has no times, so both ends stay 0 although the audio
    // lasts half a second.
    EXPECT_EQ(seg.t1_ms, 0);
    EXPECT_EQ(transcribe_returned_timestamp_kind(s.get()), TRANSCRIBE_TIMESTAMPS_NONE);
}

TEST(CohereRun, PromptNamesTheLanguageTwice) {
    TempDir dir;
    ModelPtr m = load(write_model(dir, "m.gguf", mw::tiny_plan()), nullptr, TRANSCRIBE_BACKEND_CPU);
    ASSERT_NE(m, nullptr);
    const co::CohereModel & cm = family_model(m.get());
    const std::vector<int32_t> head = {mw::kWordMark, mw::kStartOfContext, mw::kStartOfTranscript, mw::kEmotion};
    const std::vector<int32_t> tail = {mw::kPnc, mw::kNoItn, mw::kNoTimestamp, mw::kNoDiarize};
    // Builds the whole expected prompt: four leading tokens, the language token twice, four
    // closing tokens, ten in all. The context sizes used in the other tests count on this length.
    auto expected = [&](int32_t lang) {
        std::vector<int32_t> ids = head;
        ids.push_back(lang);
        ids.push_back(lang);
        ids.insert(ids.end(), tail.begin(), tail.end());
        return ids;
    };
    std::string missing;
    // Missing parameters and freshly initialised ones must both give English, so the two calls
    // share one expectation.
    EXPECT_EQ(co::build_prompt(cm, nullptr, missing), expected(mw::kEn));
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    EXPECT_EQ(co::build_prompt(cm, &p, missing), expected(mw::kEn));
    p.language = "de";
    EXPECT_EQ(co::build_prompt(cm, &p, missing), expected(mw::kDe));

    // A language without its token fails the run after the encoder.
    SessionPtr s = session(m.get());
    LogCapture log;
    // No language detection stands behind "auto" here. It is looked up like any other code, as the
    // token <|auto|>, which the tiny vocabulary does not have.
    p.language = "auto";
    EXPECT_EQ(run_once(s.get(), signal(8000), &p).status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"cohere run: unknown prompt token '<|auto|>'"});
}

TEST(CohereRun, CacheIsKeptForEqualLengthsAndReplacedOtherwise) {
    TempDir dir;
    ModelPtr m = load(write_model(dir, "m.gguf", mw::tiny_plan()), nullptr, TRANSCRIBE_BACKEND_CPU);
    SessionPtr s = session(m.get());
    // Counts the info lines that begin with the allocation message; rfind with position 0 matches
    // at the start of the line only. The capture is never cleared, so the counts add up over the
    // runs: 1, 1, 2, 2.
    auto allocations = [](LogCapture & log) {
        int n = 0;
        for (const auto & l : log.lines()) {
            if (l.first == TRANSCRIBE_LOG_INFO && l.second.rfind("cohere kv_cache: allocated", 0) == 0) ++n;
        }
        return n;
    };
    LogCapture log;
    const Outcome first = run_once(s.get(), signal(8000));
    // The 7 is the encoder length: 8000 samples are 500 ms, or 6.25 frames of 80 ms, counted as 7.
    // The tiny cache is so small that its size prints as 0.0 MB.
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_INFO, "cohere kv_cache: allocated 0.0 MB (f16) (self: 128 session x 2 "
                                                  "layers, cross: 7 T_enc x 2 layers)"))
        << log.all();
    run_once(s.get(), signal(8000, 330.0f));  // same length: the cache is reused
    EXPECT_EQ(allocations(log), 1);
    run_once(s.get(), signal(12000));  // another length: a new cache
    EXPECT_EQ(allocations(log), 2);
    // A reused cache holds earlier values; the result does not depend on them.
    run_once(s.get(), signal(12000, 330.0f));
    EXPECT_EQ(allocations(log), 2);
    // Repeats the very first input after three runs on other signals. Equal text and status show
    // that nothing of those runs carries over in the session.
    const Outcome again = run_once(s.get(), signal(8000));
    EXPECT_EQ(again.raw, first.raw);
    EXPECT_EQ(again.status, first.status);
}

TEST(CohereRun, AbortKeepsTheTokensDecodedSoFar) {
    TempDir dir;
    ModelPtr m = load(write_model(dir, "m.gguf", forcing(mw::kHello)), nullptr, TRANSCRIBE_BACKEND_CPU);
    SessionPtr s = session(m.get());
    engine_test::AbortAt counter;
    // The session keeps using this one counter, so the loop below assigns new values to it in
    // place instead of making another.
    counter.attach(s.get());
    // 1: before anything; 4: before the third decoding step (three tokens so
    // far: the prompt pass's and two steps').
    const struct {
        int stop_at;
        std::string full;
    } cases[] = {{1, ""}, {4, "hello hello hello"}};
    for (const auto & c : cases) {
        // Sets the number of polls back to 0 and chooses the poll that aborts. Without the reset,
        // the second case would start from the count the first one left.
        counter = {0, c.stop_at};
        const Outcome o = run_once(s.get(), signal(8000));
        // An aborted run still delivers its text, so status and text are checked together. The
        // three repeated words stay as they are, with no repeats dropped.
        EXPECT_EQ(o.status, TRANSCRIBE_STATUS_ABORTED) << c.stop_at;
        EXPECT_EQ(o.full, c.full) << c.stop_at;
    }
}

TEST(CohereRun, RefusesInputLongerThanTheEncoderPositions) {
    TempDir dir;
    modelwriter::aed::Plan plan = mw::tiny_plan();
    // Five positions of 80 ms are 400 ms of audio. The expected message gives that limit in whole
    // seconds, hence its "~0 s max".
    plan.pos_emb_max_len = 5;
    ModelPtr m = load(write_model(dir, "m.gguf", plan), nullptr, TRANSCRIBE_BACKEND_CPU);
    SessionPtr s = session(m.get());
    LogCapture log;
    EXPECT_EQ(run_once(s.get(), signal(16000)).status, TRANSCRIBE_STATUS_INPUT_TOO_LONG);  // 13 frames
    EXPECT_EQ(log.errors(), std::vector<std::string>{"cohere run: input too long — 13 encoder frames exceed the 5 the "
                                                     "model supports (~0 s max). See transcribe_capabilities.max_audio_ms."});
    // Four frames fit into five positions. How the run ends depends on the random weights, so only
    // the refusal is ruled out.
    EXPECT_EQ(run_once(s.get(), signal(5000)).status == TRANSCRIBE_STATUS_INPUT_TOO_LONG, false);  // 4 frames
}

TEST(CohereRun, RefusesAPromptLongerThanTheContext) {
    TempDir dir;
    ModelPtr m = load(write_model(dir, "m.gguf", mw::tiny_plan()), nullptr, TRANSCRIBE_BACKEND_CPU);
    // The prompt needs ten positions, so a context of 9 is the largest that cannot hold it. The
    // run with 11 in the test above shows the smallest case that still yields a token.
    SessionPtr s = session(m.get(), 1, 0, 9);
    LogCapture log;
    EXPECT_EQ(run_once(s.get(), signal(8000)).status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"cohere run: a 10-token decoder prompt does not fit the 9-token "
                                                     "decoder context; raise transcribe_session_params.n_ctx"});
}

// The same utterances decoded token by token (CPU class) and with one step
// graph (GPU class), with and without flash attention, with F32 and F16
// caches; the GPU class also on the stop rules.
TEST(CohereRun, BothDecodingPathsAgree) {
    TempDir dir;
    const std::string plain = write_model(dir, "plain.gguf", mw::tiny_plan());
    const std::string forced = write_model(dir, "forced.gguf", forcing(mw::kHello));
    // The two signals differ in length, so the second run on each session also goes through the
    // replacement of the cache.
    const std::vector<std::vector<float>> inputs = {signal(6000), signal(16000, 150.0f)};
    // A kv_type of 0 gives the F16 cache and 1 the F32 cache. An n_ctx of 0 keeps the default,
    // while 30 leaves 20 tokens after the prompt. The forced model makes the stop rules end the
    // run, where random weights might not reach them.
    const struct {
        const char * what;
        const std::string * path;
        int32_t kv_type, n_ctx;
    } models[] = {
        {"random weights, F16 cache", &plain, 0, 0},
        {"random weights, F32 cache", &plain, 1, 0},
        {"forced repetition", &forced, 0, 0},
        {"forced budget stop", &forced, 0, 30},
    };
    for (const auto & mdl : models) {
        for (bool no_flash : {false, true}) {
            SCOPED_TRACE(std::string(mdl.what) + (no_flash ? ", no flash" : ", flash"));
            // Held by pointer so that the variable is set in one of the two passes only. It is
            // declared ahead of the sessions, so it is already set when they are made and lasts
            // until they are gone.
            std::unique_ptr<ScopedEnv> env;
            if (no_flash) env = std::make_unique<ScopedEnv>("TRANSCRIBE_NO_FLASH", "1");
            // The CPU model is loaded by name and before the fake device exists, so the two sides
            // cannot end up on the same path.
            ModelPtr cpu_model = load(*mdl.path, nullptr, TRANSCRIBE_BACKEND_CPU);
            SessionPtr cpu = session(cpu_model.get(), 1, mdl.kv_type, mdl.n_ctx);
            FakeGpu gpu;
            ModelPtr gpu_model = load(*mdl.path);
            // Stops the test if the load did not pick the fake device, since the comparison would
            // then set the CPU path against itself.
            ASSERT_EQ(family_model(gpu_model.get()).plan.primary_kind, transcribe::BACKEND_KIND_VULKAN);
            SessionPtr gs = session(gpu_model.get(), 1, mdl.kv_type, mdl.n_ctx);
            EXPECT_EQ(family_session(gs.get()).dec_flash, !no_flash);
            for (size_t i = 0; i < inputs.size(); ++i) {
                const Outcome a = run_once(cpu.get(), inputs[i]), b = run_once(gs.get(), inputs[i]);
                EXPECT_EQ(a.status, b.status) << i;
                // Text and status are compared, not logits: the two paths may differ in rounding
                // as long as they choose the same words.
                EXPECT_EQ(a.raw, b.raw) << i;
            }
        }
    }
}

TEST(CohereRun, FlashSwitchesOfASession) {
    TempDir dir;
    const std::string path = write_model(dir, "m.gguf", mw::tiny_plan());
    // A null reg means no fake device and a CPU load. The encoder and the decoder have separate
    // expectations because the Metal row switches off flash attention in the encoder alone.
    const struct {
        const char * what;
        const char * reg;
        const char * no_flash;
        const char * force_flash;
        bool enc, dec;
    } cases[] = {
        {"CPU", nullptr, nullptr, nullptr, true, true},
        {"Metal: no flash in the encoder", "Metal", nullptr, nullptr, false, true},
        {"Metal, forced", "Metal", nullptr, "1", true, true},
        {"no flash", nullptr, "1", nullptr, false, false},
        {"both switches: forcing wins", nullptr, "1", "1", true, true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // Both variables are set before the model and the session are created, and stay set until
        // the checks at the end of the pass are done.
        ScopedEnv a("TRANSCRIBE_NO_FLASH", c.no_flash), b("TRANSCRIBE_FORCE_FLASH", c.force_flash);
        std::unique_ptr<FakeGpu> gpu;
        if (c.reg) gpu = std::make_unique<FakeGpu>(c.reg);
        // With a fake device the choice is left to the library, which should find it under the
        // given name. Without one the CPU is asked for, so that a real device on the machine
        // cannot change the result.
        ModelPtr m = load(path, nullptr, c.reg ? TRANSCRIBE_BACKEND_AUTO : TRANSCRIBE_BACKEND_CPU);
        ASSERT_NE(m, nullptr);
        SessionPtr s = session(m.get());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(family_session(s.get()).enc_flash, c.enc);
        EXPECT_EQ(family_session(s.get()).dec_flash, c.dec);
    }
}

}  // namespace
}  // namespace cohere_test

namespace cohere_test {
namespace {

// The element types of real files (Q8_0 matrices, F16 kernels) through the
// scheduler on both decoding paths.
TEST(CohereRun, RunsWithTheTypesOfRealFiles) {
    TempDir dir;
    modelwriter::aed::Plan plan = mw::tiny_plan();
    // Q8_0 stores rows in blocks of 32 values, so a row length must be a multiple of 32. The tiny
    // plan's width of 16 would not fit; 32 gives one block per row and the feed-forward size of 64
    // gives two.
    plan.d_model = plan.dec_width = 32;
    plan.enc_ff = plan.dec_ff = 64;
    plan.matrix_type = GGML_TYPE_Q8_0;
    plan.conv_type = GGML_TYPE_F16;
    const std::string path = write_model(dir, "q8.gguf", plan);
    ModelPtr cpu_model = load(path, nullptr, TRANSCRIBE_BACKEND_CPU);
    ASSERT_NE(cpu_model, nullptr);
    SessionPtr cpu = session(cpu_model.get(), 2, 0, 40);
    const Outcome a = run_once(cpu.get(), signal(12000));
    // The weights are random, so it is open which regular end the run reaches. Any of the three
    // will do, whereas a refusal or an error fails the test.
    EXPECT_TRUE(a.status == TRANSCRIBE_STATUS_OK || a.status == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED ||
                a.status == TRANSCRIBE_STATUS_OUTPUT_REPETITION)
        << transcribe_status_string(a.status);
    // Same signal and the same two session values, 2 and 40, as the CPU run above. With a
    // different context the budget could stop the two runs at different tokens.
    const Outcome b = gpu_run_once(path, signal(12000), 2, 40);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.raw, b.raw);
}

}  // namespace
}  // namespace cohere_test

namespace cohere_test {
namespace {

// With dumps on, a run writes the named tensors, takes its first token from
// the logits on the host and decodes the same text; a batch runs serially.
// The dump folder is read once per process, so this runs in a fresh one.
TEST(CohereRunDeathTest, DumpsItsTensorsAndDecodesTheSame) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs this test again from the start: it finds the folder in
    // the environment the parent set.
    std::optional<TempDir> dir;
    // Only the parent creates the folder. The child finds the variable set and leaves the optional
    // empty, so the folder belongs to the parent, which still needs the files after the child has
    // ended.
    if (!std::getenv("COHERE_TEST_DUMP_TARGET")) {
        dir.emplace();
        setenv("COHERE_TEST_DUMP_TARGET", dir->path().c_str(), 1);
    }
    const std::string target = std::getenv("COHERE_TEST_DUMP_TARGET");
    auto child = [&] {
        // Has to be set before anything in the child can ask for the dump folder, because the
        // first answer holds for the whole process.
        setenv("TRANSCRIBE_DUMP_DIR", target.c_str(), 1);
        modelwriter::GgufBuilder b(7);
        mw::build(b, forcing(mw::kHello));
        const std::string path = target + "/m.gguf";
        // Each step ends the child with its own code, 2 to 5, so a failed exit check tells which
        // step went wrong.
        if (!b.write(path)) std::exit(2);
        ModelPtr m = load(path, nullptr, TRANSCRIBE_BACKEND_CPU);
        // A context of 13 leaves three tokens after the ten of the prompt, hence the three words
        // expected below.
        SessionPtr s = session(m.get(), 1, 0, 13);
        const std::vector<float> pcm = signal(8000);
        const Outcome o = run_once(s.get(), pcm);
        if (o.status != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED || o.full != "hello hello hello") std::exit(3);
        const float * items[2] = {pcm.data(), pcm.data()};
        const int32_t counts[2] = {static_cast<int32_t>(pcm.size()), static_cast<int32_t>(pcm.size())};
        // The batch as a whole must return OK, although the same audio run singly ended as
        // truncated. The text is then checked on the second item, to show that the work did not
        // stop after the first.
        if (transcribe_run_batch(s.get(), items, counts, 2, nullptr) != TRANSCRIBE_STATUS_OK) std::exit(4);
        if (s->results.size() != 2 || s->results[1].full_text != "hello hello hello") std::exit(5);
        std::exit(0);
    };
    // The empty pattern accepts whatever the child prints; its exit code alone decides.
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
    // Checked in the parent once the child is gone, so the files must have been written out
    // completely. Both encoder blocks and both decoder blocks of the tiny plan have to appear.
    for (const char * name : {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "enc.block.1.out",
                              "enc.final", "enc_dec_proj.out", "dec.token_emb", "dec.pos_emb", "dec.embed_norm",
                              "dec.block.0.out", "dec.block.1.out", "dec.out_before_head", "dec.logits_raw",
                              "dec.logits"}) {
        EXPECT_TRUE(std::filesystem::exists(target + "/" + name + ".f32")) << name;
    }
    // Clears the marker so that another pass in the same process makes its own folder instead of
    // taking the path of this one, which goes away with dir.
    unsetenv("COHERE_TEST_DUMP_TARGET");
}

}  // namespace
}  // namespace cohere_test
