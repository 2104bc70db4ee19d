// moss runs and batch runs on tiny models: how a decode ends (end token
// first, a diarized transcript, repetition, budget) with a decoder chain,
// the context check, the chunked prefill against the single-shot one, the
// encoder's windows and attention forms, and batches against single runs.
#include "batch_results.h"
#include "moss_fixture.h"
#include "qwen_chain.h"

namespace moss_test {
namespace {

// Ids of the extra pieces of these tests.
constexpr int32_t kT000 = 280, kS1 = 281, kT040 = 282, kT050 = 283, kS2 = 284, kT090 = 285;
// In the order of the ids above, 280 to 285, so that kS1 in a path reads "[S1]" in the decoded
// text.
const std::vector<std::string> kPieces = {"[0.00]", "[S1]", "[0.40]", "[0.50]", "[S2]", "[0.90]"};

// A model whose decoder follows the given path of ids, with the marker pieces added so that a path
// can mix plain characters and markers.
MossTiny chained(const std::vector<int32_t> & path) {
    MossTiny t = chained_tiny<MossTiny>(path);
    t.extra_pieces = kPieces;
    return t;
}

using Item = engine_test::Result;

using EnvVar = engine_test::ScopedEnv;

// Each row gets its own model, since the path is part of the model file. The leading NL of a path
// does not show up in the expected text: {NL, end token} gives an empty transcript. In the
// repetition row 'b' leads back to 'a', so the output would go round without end; the run is
// stopped and "ab" is kept.
TEST(MossDecode, HowEachDecodeEnds) {
    TempDir dir;
    const std::vector<float> pcm = test_audio(1.0);
    const std::vector<int32_t> cycle = endless_path(NL);
    const std::string cycled = endless_text();
    // Decodes to two turns: speaker 1 from 0 to 400 ms and speaker 2 from 500 to 900 ms, the last
    // time marker standing at the very end of the text.
    const std::vector<int32_t> diarized = {NL,    kT000, kS1, ' ', 'H', 'i', '.', kT040, kT050,
                                           kS2,   'O',   'k', '!', kT090, qv::kImEnd};
    Ask speakers;
    speakers.diarize = TRANSCRIBE_TOGGLE_ON;
    speakers.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
    struct Row {
        const char * name;
        std::vector<int32_t> path;
        Ask ask;
        transcribe_status status;
        std::string text;
        size_t segments;
    } rows[] = {
        {"end token first", {NL, qv::kImEnd}, {}, TRANSCRIBE_STATUS_OK, "", 1},
        {"two speakers", diarized, speakers, TRANSCRIBE_STATUS_OK, "Hi. Ok!", 2},
        {"repetition", {NL, 'a', 'b', 'a'}, {}, TRANSCRIBE_STATUS_OUTPUT_REPETITION, "ab", 1},
        {"budget", cycle, {}, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, cycled, 1},
    };
    int k = 0;
    for (const Row & r : rows) {
        ModelPtr m = load_model(write_model(dir, std::to_string(k++) + ".gguf", chained(r.path)));
        ASSERT_NE(m, nullptr) << r.name;
        SessionPtr s = make_session(m.get());
        // Opened after loading, so that it holds the lines of the run itself.
        LogCapture log;
        EXPECT_EQ(run_one(s.get(), pcm, r.ask), (Item{r.status, r.text})) << r.name << "\n" << log.all();
        expect_stop_marks(s.get(), r);
        ASSERT_EQ(transcribe_n_segments(s.get()), static_cast<int32_t>(r.segments)) << r.name;
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        // The last segment: the sole one in the plain rows, the second speaker's turn in the
        // diarized row.
        ASSERT_EQ(transcribe_get_segment(s.get(), static_cast<int32_t>(r.segments) - 1, &seg), TRANSCRIBE_STATUS_OK);
        if (r.segments == 1) {
            // Without speaker tags one segment covers the whole second of audio, even where the
            // text is empty.
            EXPECT_EQ(seg.t1_ms, 1000) << r.name;
        } else {
            // Start and end come from "[0.50]" before the tag and "[0.90]" at the end. The gap
            // after 400 ms belongs to neither speaker.
            EXPECT_EQ(seg.t0_ms, 500);
            EXPECT_EQ(seg.t1_ms, 900);
            EXPECT_EQ(s->segments[1].speaker, 2);
            EXPECT_EQ(s->speaker_segments.size(), 2u);
            // The raw text keeps markers and blanks as decoded, while the transcript compared
            // above is "Hi. Ok!".
            EXPECT_STREQ(transcribe_raw_text(s.get()), "[0.00][S1] Hi.[0.40][0.50][S2]Ok![0.90]");
        }
        if (r.status == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) {
            EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_WARN, "moss run: output truncated at 256 tokens"));
        }
    }
}

// One second: windows of 6400, 6400 and 3200 samples give 10 + 10 + 5 audio
// tokens and one time marker; the prompt must leave 256 tokens of context.
TEST(MossDecode, ContextCheck) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained({NL, 'o', 'k', qv::kImEnd})));
    ASSERT_NE(m, nullptr);
    const auto & model = static_cast<const ms::MossModel &>(*m);
    std::vector<int32_t> prompt, rows;
    // 25 is the audio token count of the one-second clip.
    ms::build_prompt_tokens(model.hp, 25, prompt, rows);
    const int32_t T = static_cast<int32_t>(prompt.size());
    // The 26 are the 25 audio tokens and the one time marker.
    EXPECT_EQ(T, 6 + 26 + static_cast<int32_t>(model.hp.prompt_suffix_tokens.size()));
    // One position short of prompt plus generation budget, to pin the limit exactly; the session
    // below has that one position more and must run.
    SessionPtr tight = make_session(m.get(), T + 255);
    LogCapture log;
    EXPECT_EQ(run(tight.get(), test_audio(1.0)), TRANSCRIBE_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "moss run: input too long — " + std::to_string(T) +
                                                       " prompt + 256 generation exceed the " + std::to_string(T + 255) +
                                                       "-token context."))
        << log.all();
    SessionPtr fits = make_session(m.get(), T + 256);
    EXPECT_EQ(run_one(fits.get(), test_audio(1.0)), (Item{TRANSCRIBE_STATUS_OK, "ok"}));
}

// The cache takes 1024, 2048 or 4096 positions, and above that the next
// multiple of 4096: 110 s of audio need some 8,900 positions (prompt and
// generation budget), which take 12,288 rather than the next power of two.
TEST(MossDecode, CacheLengthsStepBy4096) {
    TempDir dir;
    MossTiny spec = chained({NL, qv::kImEnd});
    // Leaves the model enough positions that the need of this clip, not the model's limit, sets
    // the cache length.
    spec.max_positions = 32768;
    ModelPtr m = load_model(write_model(dir, "m.gguf", spec));
    ASSERT_NE(m, nullptr);
    const auto & model = static_cast<const ms::MossModel &>(*m);
    // 25 audio tokens per second, 2750 in all.
    const int32_t T_enc = 110 * 25;
    std::vector<int32_t> prompt, rows;
    ms::build_prompt_tokens(model.hp, T_enc, prompt, rows);
    const int32_t T = static_cast<int32_t>(prompt.size());
    const int32_t need = T + ms::max_new_tokens(T_enc, 32768, T);
    // These two bounds keep the test meaningful: between 8192 and 12288 the two rules differ, as a
    // power of two would give 16384. If the budget rule changes, they fail before the cache check
    // can mislead.
    ASSERT_GT(need, 8192);
    ASSERT_LE(need, 12288);
    SessionPtr s = make_session(m.get());
    ASSERT_EQ(run_one(s.get(), test_audio(110.0)), (Item{TRANSCRIBE_STATUS_OK, ""}));
    EXPECT_EQ(static_cast<const ms::MossSession &>(*s).kv.n_ctx, 12288);
}

// Random F32 weights: a prompt prefilled in chunks of 7 gives the same
// transcript as one prefill, and single runs say what the batch says. (With
// random quantised weights the long chaotic transcripts drift apart on
// near-equal logits once the attention is summed in another order.)
TEST(MossDecode, ChunkedPrefillAndBatchAgreeWithSingleRuns) {
    for (ggml_type type : {GGML_TYPE_F32}) {
        TempDir dir;
        MossTiny spec;
        spec.matrix = type;
        ModelPtr m = load_model(write_model(dir, "m.gguf", spec));
        ASSERT_NE(m, nullptr);
        // Unequal lengths, so that the prompts of the batch differ in length too.
        const std::vector<std::vector<float>> clips = {test_audio(0.45, 1), test_audio(1.3, 2), test_audio(0.2, 3)};
        SessionPtr s = make_session(m.get());
        std::vector<Item> single;
        // These results are the yardstick for both the chunked runs and the batch.
        for (const auto & c : clips) single.push_back(run_one(s.get(), c));
        {
            // Set for this block only; the batch below runs without it.
            EnvVar chunk("TRANSCRIBE_PREFILL_CHUNK", "7");
            SessionPtr chunked = make_session(m.get());
            LogCapture log;
            for (size_t i = 0; i < clips.size(); ++i) {
                EXPECT_EQ(run_one(chunked.get(), clips[i]), single[i]) << ggml_type_name(type) << " clip " << i;
            }
        }
        transcribe_status call;
        // Uses the session that made the single runs, so anything they left behind in it would
        // show here as a difference.
        EXPECT_EQ(run_batch(s.get(), {clips[0].data(), clips[1].data(), clips[2].data()},
                            {size_of(clips[0]), size_of(clips[1]), size_of(clips[2])}, {}, &call),
                  single)
            << ggml_type_name(type);
        EXPECT_EQ(call, TRANSCRIBE_STATUS_OK);
    }
}

// One batch mixes good and bad items: each gets its own status, and the call as a whole still
// returns OK.
TEST(MossBatch, MissingInputTooLongAndSerialPaths) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained({NL, 'o', 'k', qv::kImEnd})));
    ASSERT_NE(m, nullptr);
    const auto & model = static_cast<const ms::MossModel &>(*m);
    const std::vector<float> a = test_audio(0.5, 1), longer = test_audio(2.0, 2);
    std::vector<int32_t> prompt, rows;
    ms::build_prompt_tokens(model.hp, ms::audio_token_length(size_of(a), model.hp), prompt, rows);
    // Exactly the prompt of the half-second clip plus the 256-token budget, so that clip just fits
    // and the two-second one does not.
    const int32_t cap = static_cast<int32_t>(prompt.size()) + 256;
    SessionPtr s = make_session(m.get(), cap);
    transcribe_status call;
    const std::vector<Item> want = {{TRANSCRIBE_STATUS_OK, "ok"},
                                    {TRANSCRIBE_STATUS_INVALID_ARGUMENT, ""},
                                    {TRANSCRIBE_STATUS_INPUT_TOO_LONG, ""},
                                    {TRANSCRIBE_STATUS_OK, "ok"}};
    // The good clip comes first and last, which shows that the failed items between neither stop
    // the batch nor shift its results.
    EXPECT_EQ(run_batch(s.get(), {a.data(), nullptr, longer.data(), a.data()},
                        {size_of(a), 400, size_of(longer), size_of(a)}, {}, &call),
              want);
    EXPECT_EQ(call, TRANSCRIBE_STATUS_OK);
    // Without flash attention in the decoder the batch runs one by one, with
    // the same results.
    EnvVar off("TRANSCRIBE_NO_FLASH", "1");
    // A new session is needed: dec_flash is checked right after creation, so the variable has to
    // be set before that. Without this check the serial path could go untested unnoticed.
    SessionPtr serial = make_session(m.get(), cap);
    EXPECT_FALSE(static_cast<const ms::MossSession &>(*serial).dec_flash);
    EXPECT_EQ(run_batch(serial.get(), {a.data(), nullptr, longer.data(), a.data()},
                        {size_of(a), 400, size_of(longer), size_of(a)}, {}, &call),
              want);
}

// With TRANSCRIBE_PERF_DEBUG the run logs where its time went, phase by
// phase and operation by operation, and still transcribes.
TEST(MossDecode, ProfileLines) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained({NL, 'o', 'k', qv::kImEnd})));
    ASSERT_NE(m, nullptr);
    SessionPtr s = make_session(m.get());
    EnvVar perf("TRANSCRIBE_PERF_DEBUG", "1");
    LogCapture log;
    EXPECT_EQ(run_one(s.get(), test_audio(0.5)), (Item{TRANSCRIBE_STATUS_OK, "ok"}));
    const std::string all = log.all();
    // Only the fixed beginnings are compared, since the times after them change from run to run.
    for (const char * line : {"[profile] === MOSS run: mel=", "[profile] decode: prefill=",
                              "[profile] step compute total=", "[profile] ENCODE per-op wall (node-by-node) total=",
                              "[profile] DECODE per-op wall (node-by-node) total=", "[profile]   MUL_MAT "}) {
        EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    }
    // The path gives 'o' and 'k' before its end token, and the log counts two steps.
    EXPECT_NE(all.find("steps=2  T_prompt="), std::string::npos) << all;
}

// Checks the token count around its steps, then compares the two attention forms on one clip.
TEST(MossEncoder, WindowsAndAttentionForms) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", MossTiny{}));
    ASSERT_NE(m, nullptr);
    const auto & model = static_cast<const ms::MossModel &>(*m);
    SessionPtr sp = make_session(m.get());
    auto & s = static_cast<ms::MossSession &>(*sp);
    // A token covers up to 640 samples, rounded up: 640 give 1 and 641 give 2. A full window of
    // 6400 gives 10, and 6401 need a second window for the eleventh.
    struct Row {
        int32_t samples, tokens;
    } rows[] = {{1, 1}, {640, 1}, {641, 2}, {6400, 10}, {6401, 11}, {16000, 25}};
    for (const Row & r : rows) {
        // The tiny addition, far less than one sample, guards against a quotient just below the
        // whole count losing a sample; the next line checks the size.
        const std::vector<float> pcm = test_audio(r.samples / 16000.0 + 1e-9);
        ASSERT_EQ(size_of(pcm), r.samples);
        EXPECT_EQ(ms::audio_token_length(r.samples, model.hp), r.tokens);
        std::vector<float> out;
        int32_t T_enc = 0;
        int64_t mel = 0, enc = 0;
        ASSERT_EQ(ms::encode_one(s, model, pcm.data(), r.samples, false, out, T_enc, mel, enc), TRANSCRIBE_STATUS_OK)
            << r.samples;
        EXPECT_EQ(T_enc, r.tokens) << r.samples;
        // Each token is one embedding of 128 values.
        EXPECT_EQ(out.size(), static_cast<size_t>(r.tokens) * 128u);
    }
    // The soft-max form gives the flash form's embeddings.
    const std::vector<float> pcm = test_audio(0.7);
    std::vector<float> flash, plain;
    int32_t T_enc = 0;
    int64_t mel = 0, enc = 0;
    ASSERT_EQ(ms::encode_one(s, model, pcm.data(), size_of(pcm), false, flash, T_enc, mel, enc), TRANSCRIBE_STATUS_OK);
    // Same session, model and audio, so the attention form is the one thing that changes between
    // the two results.
    s.enc_flash = false;
    ASSERT_EQ(ms::encode_one(s, model, pcm.data(), size_of(pcm), false, plain, T_enc, mel, enc), TRANSCRIBE_STATUS_OK);
    // Must stop the test on a mismatch, as the loop below indexes both vectors by one size.
    ASSERT_EQ(flash.size(), plain.size());
    double worst = 0;
    for (size_t i = 0; i < flash.size(); ++i) worst = std::max(worst, static_cast<double>(std::fabs(flash[i] - plain[i])));
    // The two forms compute in a different order, so equal floats cannot be expected, just close
    // ones.
    EXPECT_LT(worst, 2e-3);
}

// A file whose window the positions cannot take is refused at load (see
// window_test.cpp); the graph builder still refuses such a frame count.
TEST(MossEncoder, WindowLongerThanThePositions) {
    TempDir dir;
    MossTiny spec;
    spec.max_source_positions = 19;  // a window has 20 encoder frames
    // Catches the messages of the refused load; the graph builder's message is caught by a second
    // capture further down.
    LogCapture load_log;
    transcribe_status st = TRANSCRIBE_STATUS_OK;
    EXPECT_EQ(load_model(write_model(dir, "m.gguf", spec), &st), nullptr);
    EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    // 19 positions take at most 38 mel frames, as the encoder halves them, and a window of 6400
    // samples has 40.
    EXPECT_TRUE(load_log.has_line(TRANSCRIBE_LOG_ERROR, "moss: stt.frontend.n_samples (6400) gives 40 mel frames per "
                                                        "window; the encoder's 19 positions take an even count "
                                                        "from 2 to 38"))
        << load_log.all();

    ModelPtr m = load_model(write_model(dir, "ok.gguf", MossTiny{}));
    ASSERT_NE(m, nullptr);
    const auto & model = static_cast<const ms::MossModel &>(*m);
    // The last field is no_alloc: the context holds tensor and graph descriptions without data,
    // which is enough for building a graph that is not run.
    ggml_init_params ip = {ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(8192, false), nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ASSERT_NE(ctx, nullptr);
    LogCapture log;
    // 42 mel frames halve to 21 encoder frames, one more than the 20 positions of the default tiny
    // model.
    const ms::EncoderGraph g = ms::build_encoder_graph(ctx, model.w, model.hp, 42, true);
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, "moss encoder: T_enc=21 exceeds max_source_positions=20"))
        << log.all();
    // The checks after ggml_init are EXPECTs, which do not return on failure, so the context is
    // freed in either case.
    ggml_free(ctx);
}

}  // namespace
}  // namespace moss_test
