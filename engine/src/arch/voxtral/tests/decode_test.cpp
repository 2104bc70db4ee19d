// The voxtral run: prompt layouts and the language names of translation,
// how a decode ends on tiny models whose decoder follows a chain, white space
// of the result, the context check, chunked prefill against one graph, and
// an abort between windows.
#include "audio_lm/session.h"
#include "voxtral_fixture.h"

namespace voxtral_test {
namespace {

using engine_test::ScopedEnv;

struct Outcome {
    transcribe_status status;
    std::string text, raw;
    bool truncated, repetition;
};

Outcome run_once(transcribe_model * m, const std::vector<float> & pcm, const transcribe_run_params & rp = params(),
                 int32_t n_ctx = 0) {
    SessionPtr s = make_session(m, n_ctx, 1);
    Outcome o;
    o.status = run(s.get(), pcm, rp);
    o.text = transcribe_full_text(s.get()) ? transcribe_full_text(s.get()) : "";
    o.raw = transcribe_raw_text(s.get()) ? transcribe_raw_text(s.get()) : "";
    o.truncated = s->output_truncated;
    o.repetition = s->output_repetition;
    return o;
}

// Both prompt endings lead into the same text.
std::vector<std::pair<int32_t, int32_t>> answer(const std::vector<int32_t> & text) {
    auto c = chain_path(concat({vv::kTranscribe}, text));
    c.push_back({vv::kInstEnd, text.front()});
    return c;
}

TEST(VoxtralPrompt, Layouts) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf"));
    ASSERT_NE(m, nullptr);
    const auto & model = static_cast<const vx::VoxtralModel &>(*m);
    const std::vector<int32_t> head = {vv::kBos, vv::kInst, vv::kBeginAudio, vv::kAudio, vv::kAudio};
    std::vector<int32_t> lang;
    ASSERT_EQ(model.tok.encode("lang:fr", lang), TRANSCRIBE_STATUS_OK);
    std::vector<int32_t> words;
    ASSERT_EQ(model.tok.encode("Say hi.", words), TRANSCRIBE_STATUS_OK);
    struct Row {
        const char * name;
        bool instruct;
        const char * text;
        std::vector<int32_t> want;
    } rows[] = {
        {"no language", false, nullptr, concat(head, {vv::kInstEnd, vv::kTranscribe})},
        {"empty language", false, "", concat(head, {vv::kInstEnd, vv::kTranscribe})},
        {"language", false, "fr", concat(concat(concat(head, {vv::kInstEnd}), lang), {vv::kTranscribe})},
        {"instruction", true, "Say hi.", concat(concat(head, words), {vv::kInstEnd})},
    };
    for (const Row & r : rows) {
        std::vector<int32_t> ids;
        int32_t start = -1, after = -1;
        const transcribe_status st = r.instruct ? vx::build_instruct_prompt(model, r.text, 2, ids, start, after)
                                                : vx::build_transcription_prompt(model, r.text, 2, ids, start, after);
        ASSERT_EQ(st, TRANSCRIBE_STATUS_OK) << r.name;
        EXPECT_EQ(ids, r.want) << r.name;
        EXPECT_EQ(start, 3) << r.name;
        EXPECT_EQ(after, static_cast<int32_t>(r.want.size()) - 5) << r.name;
    }
}

TEST(VoxtralPrompt, TranslationNamesAndInstructionChoice) {
    struct Name {
        const char * target;
        const char * want;
    } names[] = {{"pt", "Translate this to Portuguese."}, {"PT", "Translate this to PT."},
                 {"pt-BR", "Translate this to pt-BR."},   {nullptr, "Translate this to English."},
                 {"", "Translate this to English."},       {"ja", "Translate this to ja."},
                 {"hi", "Translate this to Hindi."}};
    for (const Name & n : names) EXPECT_EQ(vx::translation_instruction(n.target), n.want) << (n.target ? n.target : "-");

    struct Choice {
        const char * name;
        int32_t task;
        const char * prompt;
        bool instruct;
        const char * text;
    } choices[] = {
        {"transcription", TRANSCRIBE_TASK_TRANSCRIBE, "ignored", false, ""},
        {"translation", TRANSCRIBE_TASK_TRANSLATE, nullptr, true, "Translate this to German."},
        {"instruction", TRANSCRIBE_TASK_INSTRUCT, "Summarise.", true, "Summarise."},
        {"empty instruction", TRANSCRIBE_TASK_INSTRUCT, "", true, ""},
        {"instruction without a prompt", TRANSCRIBE_TASK_INSTRUCT, nullptr, false, ""},
    };
    for (const Choice & c : choices) {
        const transcribe_run_params rp = params(c.task, nullptr, "de", c.prompt);
        std::string text = "x";
        EXPECT_EQ(vx::instruct_instruction(&rp, text), c.instruct) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
    std::string text;
    EXPECT_FALSE(vx::instruct_instruction(nullptr, text));
}

TEST(VoxtralDecode, HowEachDecodeEnds) {
    TempDir dir;
    const std::vector<float> pcm = test_audio(0.5);
    std::vector<int32_t> cycle;  // 150 distinct bytes: no repeat the guard could see within 448 tokens
    for (int c = 33; c < 127; ++c) cycle.push_back(c);
    for (int c = 161; c < 217; ++c) cycle.push_back(c);
    struct Row {
        const char * name;
        std::vector<std::pair<int32_t, int32_t>> chain;
        transcribe_run_params rp;
        transcribe_status status;
        std::string text, raw;
        bool truncated, repetition;
    } rows[] = {
        {"end token first", answer({vv::kEos}), params(), TRANSCRIBE_STATUS_OK, "", "", false, false},
        {"text then end", answer(concat(bytes(" Hi\n\t"), {vv::kEos})), params(), TRANSCRIBE_STATUS_OK, "Hi",
         " Hi\n\t", false, false},
        {"with a language", answer(concat(bytes("Hi"), {vv::kEos})), params(0, "fr"), TRANSCRIBE_STATUS_OK, "Hi",
         "Hi", false, false},
        {"translation", answer(concat(bytes("Hi"), {vv::kEos})), params(1, nullptr, "de"), TRANSCRIBE_STATUS_OK,
         "Hi", "Hi", false, false},
        {"instruction", answer(concat(bytes("Hi"), {vv::kEos})), params(2, nullptr, nullptr, "Say it"),
         TRANSCRIBE_STATUS_OK, "Hi", "Hi", false, false},
        // a b a b ...: the guard keeps one copy of the two-token block.
        {"repetition", answer(bytes("aba")), params(), TRANSCRIBE_STATUS_OUTPUT_REPETITION, "ab", "ab", true, true},
        {"budget", answer(concat(cycle, {cycle.front()})), params(), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, "", "", true,
         false},
    };
    int k = 0;
    for (Row & r : rows) {
        VoxtralTiny t = chained(r.chain);
        t.decoder.hidden = 160;
        t.decoder.intermediate = 160;
        t.decoder.head_dim = 40;
        ModelPtr m = load_model(write_model(dir, "c" + std::to_string(k++) + ".gguf", t));
        ASSERT_NE(m, nullptr) << r.name;
        LogCapture log;
        const Outcome o = run_once(m.get(), pcm, r.rp);
        EXPECT_EQ(o.status, r.status) << r.name << "\n" << log.all();
        EXPECT_EQ(o.truncated, r.truncated) << r.name;
        EXPECT_EQ(o.repetition, r.repetition) << r.name;
        if (r.status == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) {
            // 4 audio tokens: the allowance of 448 generated tokens.
            std::string want;
            for (int i = 0; i < 448; ++i) want += static_cast<char>(cycle[static_cast<size_t>(i) % cycle.size()]);
            EXPECT_EQ(o.raw, want);
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_WARN,
                                     "voxtral run: output truncated at 448 tokens — decode reached the generation "
                                     "budget before end-of-stream; the transcript may be incomplete."))
                << log.all();
        } else {
            EXPECT_EQ(o.text, r.text) << r.name;
            EXPECT_EQ(o.raw, r.raw) << r.name;
        }
    }
}

TEST(VoxtralDecode, SegmentAndWindows) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained(answer(concat(bytes("ok"), {vv::kEos})))));
    ASSERT_NE(m, nullptr);
    // One sample is one window; W and W + 1 samples are one and two.
    struct Row {
        size_t samples;
        int32_t n_audio;
        int64_t t1;
    } rows[] = {{1, 2, 0}, {2560, 2, 160}, {2561, 4, 160}, {16000, 14, 1000}};
    for (const Row & r : rows) {
        SessionPtr s = make_session(m.get());
        ASSERT_EQ(run(s.get(), test_audio(static_cast<double>(r.samples) / 16000.0 + 1e-9)), TRANSCRIBE_STATUS_OK)
            << r.samples;
        const auto & vs = static_cast<const vx::VoxtralSession &>(*s);
        EXPECT_EQ(vs.audio.size(), static_cast<size_t>(r.n_audio) * 128) << r.samples;
        ASSERT_EQ(transcribe_n_segments(s.get()), 1);
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        ASSERT_EQ(transcribe_get_segment(s.get(), 0, &seg), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(seg.t0_ms, 0);
        EXPECT_EQ(seg.t1_ms, r.t1) << r.samples;
        EXPECT_STREQ(transcribe_full_text(s.get()), "ok");
    }
}

TEST(VoxtralDecode, ContextCheck) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained(answer(concat(bytes("ok"), {vv::kEos})))));
    ASSERT_NE(m, nullptr);
    // 30 windows: 60 audio tokens and 5 more make 513 with the reserve.
    LogCapture log;
    Outcome o = run_once(m.get(), test_audio(30 * 0.16), params(), 512);
    EXPECT_EQ(o.status, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                             "voxtral run: input too long — 60 audio tokens + 5 prompt exceed the 512-token context "
                             "(need 513 incl. generation reserve). Shorten the audio (see "
                             "transcribe_capabilities.max_audio_ms) or split it into segments."))
        << log.all();
    EXPECT_EQ(o.text, "");
    o = run_once(m.get(), test_audio(29 * 0.16), params(), 512);
    EXPECT_EQ(o.status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(o.text, "ok");
}

// The instruction task may write up to the whole context, but its cache is
// sized for the usual output (448 tokens) and grows, by doubling the step
// window, only as far as the decode reaches. (A session starts with a cache
// of 4096 positions.)
TEST(VoxtralDecode, InstructionCacheGrowsAsTheDecodeNeeds) {
    TempDir dir;
    const std::vector<float> pcm = test_audio(0.5);  // 4 windows, 8 audio tokens
    const transcribe_run_params instruct = params(TRANSCRIBE_TASK_INSTRUCT, nullptr, nullptr, "Say it");

    // A short answer in a context of 65,536 positions keeps the first cache.
    VoxtralTiny wide = chained(answer(concat(bytes("Hi"), {vv::kEos})));
    wide.max_positions = 65536;
    ModelPtr short_answer = load_model(write_model(dir, "short.gguf", wide));
    ASSERT_NE(short_answer, nullptr);
    SessionPtr s = make_session(short_answer.get());
    ASSERT_EQ(run(s.get(), pcm, instruct), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(s.get()), "Hi");
    EXPECT_EQ(static_cast<const vx::VoxtralSession &>(*s).kv.n_ctx, 4096);

    // An answer that runs on: in a context of 4200 positions the decode
    // passes the windows of 1024, 2048 and 4096 positions, and only then does
    // the cache grow, to the context (here the growth fails; the decoder's
    // own tests decode across a growth).
    std::vector<int32_t> cycle;  // 150 distinct bytes: no repeat the guard sees while decoding
    for (int c = 33; c < 127; ++c) cycle.push_back(c);
    for (int c = 161; c < 217; ++c) cycle.push_back(c);
    VoxtralTiny endless = chained(answer(concat(cycle, {cycle.front()})));
    endless.decoder.layers = 1;
    endless.decoder.hidden = 160;
    endless.decoder.intermediate = 160;
    endless.decoder.head_dim = 40;
    endless.max_positions = 8192;
    ModelPtr long_answer = load_model(write_model(dir, "long.gguf", endless));
    ASSERT_NE(long_answer, nullptr);
    engine_test::ScopedFault<const char *> fault(transcribe::audio_lm::testing::fail_decode_at, "kv_grow");
    SessionPtr grows = make_session(long_answer.get(), 4200);
    LogCapture log;
    EXPECT_EQ(run(grows.get(), pcm, instruct), TRANSCRIBE_STATUS_OUT_OF_MEMORY);
    EXPECT_EQ(log.errors(), std::vector<std::string>{"voxtral run: KV cache growth to 4200 positions failed — out of "
                                                     "memory. Lower transcribe_session_params.n_ctx."});
    EXPECT_FALSE(grows->has_result);
    EXPECT_EQ(static_cast<const vx::VoxtralSession &>(*grows).kv.n_ctx, 4096);
}

// A prompt longer than the prefill chunk prefills in chunks and decodes
// what the one-graph prefill decodes.
TEST(VoxtralDecode, ChunkedPrefillMatchesOneGraph) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf"));
    ASSERT_NE(m, nullptr);
    const std::vector<float> pcm = test_audio(0.7);
    const Outcome whole = run_once(m.get(), pcm);
    ASSERT_TRUE(whole.status == TRANSCRIBE_STATUS_OK || whole.status == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED ||
                whole.status == TRANSCRIBE_STATUS_OUTPUT_REPETITION);
    ScopedEnv chunk("TRANSCRIBE_PREFILL_CHUNK", "4");
    LogCapture log;
    const Outcome chunked = run_once(m.get(), pcm);
    EXPECT_EQ(chunked.status, whole.status);
    EXPECT_EQ(chunked.raw, whole.raw);
    // 5 windows: 10 audio tokens in a prompt of 15, four chunks.
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_DEBUG, "voxtral prefill: 15 tokens in 4 chunks of 4")) << log.all();
}

TEST(VoxtralDecode, AbortDuringTheSecondWindow) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained(answer(concat(bytes("ok"), {vv::kEos})))));
    ASSERT_NE(m, nullptr);
    SessionPtr s = make_session(m.get());
    int calls = 0;
    // Polled before the run, then before each window.
    transcribe_session_set_abort_callback(
        s.get(), [](void * u) { return ++*static_cast<int *>(u) == 3; }, &calls);
    EXPECT_EQ(run(s.get(), test_audio(0.5)), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_EQ(calls, 3);
    EXPECT_FALSE(s->has_result);
}

// The encoder with flash attention off gives the same embeddings.
TEST(VoxtralDecode, EncoderWithoutFlash) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf"));
    ASSERT_NE(m, nullptr);
    const std::vector<float> pcm = test_audio(0.4);
    SessionPtr a = make_session(m.get());
    run(a.get(), pcm);
    std::vector<float> flash = static_cast<const vx::VoxtralSession &>(*a).audio;
    ScopedEnv off("TRANSCRIBE_NO_FLASH", "1");
    SessionPtr b = make_session(m.get());
    run(b.get(), pcm);
    const std::vector<float> & plain = static_cast<const vx::VoxtralSession &>(*b).audio;
    ASSERT_EQ(plain.size(), flash.size());
    for (size_t i = 0; i < plain.size(); ++i) ASSERT_NEAR(plain[i], flash[i], 1e-4) << i;
}

}  // namespace
}  // namespace voxtral_test
