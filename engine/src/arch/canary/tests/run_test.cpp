// The canary run on tiny models: stop rules driven by a forcing head bias,
// language and pair refusals, the transcript prefix in the results, special
// tokens, and agreement of the decoding paths.
#include "canary_fixture.h"

namespace canary_test {
namespace {

// A forced head gives the same token at every step, so the audio has no say in the text, and the
// end of the run follows from the token, the prompt length and n_ctx. Later tests send requests
// that must be refused, compare the text with the raw text, count cache allocations in the log and
// hold the two decoding paths against each other. A stop by repetition or budget has a status of
// its own but still returns text, so both are checked.
TEST(CanaryRun, HeadBiasForcingDrivesEveryStopRule) {
    std::string ten;
    for (int i = 0; i < 10; ++i) ten += " hello";
    // The nine prompt tokens leave 19 - 9 = 10 steps, which gives ten times hello; ten repeats are
    // not yet enough for the repetition rule. With the model's own context that rule fires first
    // and keeps one copy.
    const std::vector<engine_test::RunEnd> cases = {
        {"end first: empty result", mw::kEnd, 0, TRANSCRIBE_STATUS_OK, "", ""},
        {"repetition", mw::kEnHello, 0, TRANSCRIBE_STATUS_OUTPUT_REPETITION, "hello",
         "canary run: output began repeating a 1-token block; decode stopped with the repeats dropped (1 tokens "
         "kept). The transcript may be incomplete."},
        {"context budget", mw::kEnHello, 19, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, ten.substr(1),
         "canary run: output truncated at 10 tokens — decode reached the generation budget / decoder context (19) "
         "before end-of-stream; the transcript may be incomplete."},
    };
    engine_test::expect_cpu_run_ends(
        cases, [](const TempDir & dir, int32_t forced) { return write_model(dir, "m.gguf", forcing(forced)); });
}

}  // namespace
}  // namespace canary_test

namespace canary_test {
namespace {

using modelwriter::GgufBuilder;

// Refusals the engine's own checks let through reach the family, which names
// the language or the pair.
TEST(CanaryRun, RefusesLanguagesAndPairsWithoutTokens) {
    TempDir dir;
    mw::Spec spec = mw::tiny_spec();
    spec.languages = {"en", "de", "fr", "es"};  // "es" is advertised but has no id
    spec.pairs = {"en>de"};
    ModelPtr m = load(write_model(dir, "m.gguf", spec), nullptr, TRANSCRIBE_BACKEND_CPU);
    mw::Spec no_en = mw::tiny_spec();
    no_en.languages = {"de", "fr"};
    // English is taken out of the advertised list, the ids and the tokenizer's codes, and two
    // languages remain. A run without parameters still asks for en.
    ModelPtr without_en = load(write_model(dir, "no_en.gguf", no_en, [](GgufBuilder & b) {
                                   b.remove("stt.canary.special.lang.en_id").remove("stt.canary.tokenizer.lang_codes");
                               }),
                               nullptr, TRANSCRIBE_BACKEND_CPU);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(without_en, nullptr);
    // The rows keep pointers to these, so they must be named objects that live through the loop. A
    // null language means en, as the refused pair en>fr shows.
    const transcribe_run_params es = params_for("es"), en_to_es = params_for(nullptr, "es", true),
                                en_to_fr = params_for(nullptr, "fr", true), en_to_de = params_for(nullptr, "de", true);
    const struct {
        const char * what;
        transcribe_model * model;
        const transcribe_run_params * params;
        transcribe_status status;
        std::string error;
    } cases[] = {
        {"source without an id", m.get(), &es, TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE,
         "canary run: source language 'es' has no token id (model supports 3 langs)"},
        {"target without an id", m.get(), &en_to_es, TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE,
         "canary run: target language 'es' has no token id (model supports 3 langs)"},
        {"pair not advertised", m.get(), &en_to_fr, TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE,
         "canary run: translation pair 'en>fr' is not advertised"},
        {"advertised pair", m.get(), &en_to_de, TRANSCRIBE_STATUS_OK, ""},
        {"no parameters on a model without English", without_en.get(), nullptr, TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE,
         "canary run: source language 'en' has no token id (model supports 2 langs)"},
    };
    const std::vector<float> pcm = signal(8000);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // Twelve positions less nine prompt tokens leave three steps, which keeps the one row that
        // gets as far as decoding short.
        SessionPtr s = session(c.model, 1, 0, 12);
        LogCapture log;
        const Outcome o = run_once(s.get(), pcm, c.params);
        // OK in a row means only that the languages are accepted: with random weights and three
        // steps the run may well end truncated.
        if (c.status == TRANSCRIBE_STATUS_OK) {
            EXPECT_NE(o.status, TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
        } else {
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(log.errors(), std::vector<std::string>{c.error});
            EXPECT_EQ(o.segments, 0);
        }
    }
}

// The prefix continues the transcript: it is in the raw text, not in the text.
TEST(CanaryRun, PrefixAndSpecialTokensInTheResults) {
    TempDir dir;
    ModelPtr hello = load(write_model(dir, "hello.gguf", forcing(mw::kEnHello)), nullptr, TRANSCRIBE_BACKEND_CPU);
    ModelPtr special = load(write_model(dir, "special.gguf", forcing(mw::kPnc)), nullptr, TRANSCRIBE_BACKEND_CPU);
    transcribe_run_params with_prefix = params_for("en");
    with_prefix.prefix = "a b";
    transcribe_run_params keep = params_for("en");
    keep.keep_special_tokens = true;
    const struct {
        const char * what;
        transcribe_model * model;
        const transcribe_run_params * params;
        // The context sets the number of tokens: 13 less nine prompt and two prefix tokens leaves
        // two hello, 12 less nine leaves three control tokens.
        int32_t n_ctx;
        std::string full, raw;
    } cases[] = {
        {"prefix", hello.get(), &with_prefix, 13, "hello hello", " a b hello hello"},
        {"special tokens left out of the text", special.get(), nullptr, 12, "", "<|pnc|><|pnc|><|pnc|>"},
        {"special tokens kept", special.get(), &keep, 12, "<|pnc|><|pnc|><|pnc|>", "<|pnc|><|pnc|><|pnc|>"},
    };
    const std::vector<float> pcm = signal(8000);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        SessionPtr s = session(c.model, 1, 0, c.n_ctx);
        const Outcome o = run_once(s.get(), pcm, c.params);
        // The forced token never ends the text, so each row runs into its context limit.
        EXPECT_EQ(o.status, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
        EXPECT_EQ(o.full, c.full);
        EXPECT_EQ(o.raw, c.raw);
        // There is one segment even when the text is empty, as in the second row.
        EXPECT_EQ(o.segments, 1);
    }
}

TEST(CanaryRun, ReusesItsCacheForEqualLengths) {
    TempDir dir;
    ModelPtr m = load(write_model(dir, "m.gguf", mw::tiny_spec()), nullptr, TRANSCRIBE_BACKEND_CPU);
    SessionPtr s = session(m.get());
    LogCapture log;
    // The cross part of the cache depends on the encoder length. At 80 ms per encoder frame, 8000
    // samples (500 ms) give 6.25, rounded up to 7, twice in a row; 12000 samples (750 ms) give
    // 9.375, so 10, and a new allocation.
    run_once(s.get(), signal(8000));
    run_once(s.get(), signal(8000, 330.0f));
    run_once(s.get(), signal(12000));
    std::vector<std::string> sizes;
    for (const auto & l : log.lines()) {
        if (l.first == TRANSCRIBE_LOG_INFO && l.second.rfind("canary kv_cache: allocated", 0) == 0) sizes.push_back(l.second);
    }
    // Exactly two lines for three runs: a third would mean that the second run had rebuilt the
    // cache.
    EXPECT_EQ(sizes, (std::vector<std::string>{
                         "canary kv_cache: allocated 0.0 MB (f16) (self: 128 session x 2 layers, cross: 7 T_enc x 2 layers)",
                         "canary kv_cache: allocated 0.0 MB (f16) (self: 128 session x 2 layers, cross: 10 T_enc x 2 "
                         "layers)"}));
}

// Token by token (CPU class) and with one step graph (GPU class), the same
// texts and statuses, the stop rules included.
TEST(CanaryRun, BothDecodingPathsAgree) {
    TempDir dir;
    const std::vector<DecodeCase> cases = decode_cases();
    const std::vector<float> pcm = signal(12000, 180.0f);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write_model(dir, "m.gguf", c.spec);
        ModelPtr cpu_model = load(path, nullptr, TRANSCRIBE_BACKEND_CPU);
        SessionPtr cpu = session(cpu_model.get(), 1, 0, c.n_ctx);
        const Outcome a = run_once(cpu.get(), pcm);
        // The helper is given the path of the same file, so both paths decode with identical
        // weights and the same context size.
        const Outcome b = gpu_run_once(path, pcm, 1, c.n_ctx);
        EXPECT_EQ(a.status, b.status);
        // The raw text is compared because it also holds special tokens, which the plain text
        // leaves out unless asked to keep them.
        EXPECT_EQ(a.raw, b.raw);
    }
}

}  // namespace
}  // namespace canary_test

namespace canary_test {
namespace {

// A special-token id past the token embedding would read outside it: the run
// refuses the file's prompt instead.
TEST(CanaryRun, RefusesPromptIdsOutsideTheEmbedding) {
    TempDir dir;
    // Loading accepts the id 99; it is the run that compares it with the 30 rows. The status
    // points to the file, not to the caller's arguments.
    ModelPtr m = load(write_model(dir, "m.gguf", mw::tiny_spec(),
                                  [](modelwriter::GgufBuilder & b) { b.i32("stt.canary.special.startofcontext_id", 99); }),
                      nullptr, TRANSCRIBE_BACKEND_CPU);
    ASSERT_NE(m, nullptr);
    SessionPtr s = session(m.get());
    LogCapture log;
    EXPECT_EQ(run_once(s.get(), signal(8000)).status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(log.errors(),
              std::vector<std::string>{"canary run: prompt token id 99 is outside the 30-row token embedding"});
}

TEST(CanaryRun, AudioTooShortForTheFrontEnd) {
    TempDir dir;
    ModelPtr m = load(write_model(dir, "m.gguf", mw::tiny_spec()), nullptr, TRANSCRIBE_BACKEND_CPU);
    SessionPtr s = session(m.get());
    LogCapture log;
    // 100 samples at 16000 Hz are 6.25 ms, well under the 80 ms of one encoder frame. The fault
    // lies in the caller's audio, hence an invalid argument.
    const Outcome o = run_once(s.get(), signal(100));
    EXPECT_EQ(o.status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // The status text is taken from the library so that its wording is not repeated here.
    EXPECT_EQ(log.errors(), std::vector<std::string>{std::string("canary run: MelFrontend::compute failed (") +
                                                     transcribe_status_string(TRANSCRIBE_STATUS_INVALID_ARGUMENT) +
                                                     ")"});
}

}  // namespace
}  // namespace canary_test
