// granite_speech batch runs against single runs: random weights (F32 and
// Q8_0), a missing input and a too-long utterance marking only their own
// result, every utterance too long, the shared budget and the repetition
// stop, word times in a batch, and the serial path.
#include "audio_lm/session.h"
#include "batch_results.h"
#include "granite_fixture.h"

namespace granite_test {
namespace {

using engine_test::result_of;
using Item = engine_test::Result;

Item run_one(transcribe_session * s, const std::vector<float> & pcm, const transcribe_run_params & p = plain_params()) {
    return result_of(s, transcribe_run(s, pcm.data(), static_cast<int32_t>(pcm.size()), &p));
}

std::vector<Item> run_batch(transcribe_session * s, const std::vector<const float *> & pcm,
                            const std::vector<int32_t> & counts, transcribe_status * call = nullptr,
                            const transcribe_run_params & p = plain_params()) {
    return engine_test::run_batch(s, pcm, counts, p, call);
}

int32_t size_of(const std::vector<float> & v) { return static_cast<int32_t>(v.size()); }

class GraniteBatchTypes : public ::testing::TestWithParam<ggml_type> {};

// Random weights: the batch says what single runs say.
TEST_P(GraniteBatchTypes, BatchOfThreeEqualsThreeRuns) {
    TempDir dir;
    gp::Plan plan;
    plan.matrix = GetParam();
    if (plan.matrix != GGML_TYPE_F32) {
        // Quantised rows need whole blocks of 32.
        plan.enc_hidden = 32, plan.enc_head_dim = 16, plan.prj_hidden = 32, plan.prj_intermediate = 32, plan.mels = 16;
    }
    ModelPtr m = load_model(write_model(dir, "m.gguf", plan));
    ASSERT_NE(m, nullptr);
    const std::vector<std::vector<float>> clips = {test_audio(0.45, 1), test_audio(1.1, 2), test_audio(0.2, 3)};
    SessionPtr s = make_session(m.get());
    engine_test::expect_batch_as_single_runs(s.get(), clips, plain_params());
}

INSTANTIATE_TEST_SUITE_P(Weights, GraniteBatchTypes, ::testing::Values(GGML_TYPE_F32, GGML_TYPE_Q8_0),
                         [](const auto & info) { return std::string(ggml_type_name(info.param)); });

TEST(GraniteBatch, MissingInputAndTooLongMarkOnlyTheirOwnResult) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained({"ok"})));
    ASSERT_NE(m, nullptr);
    const auto & g = static_cast<const gs::GraniteModel &>(*m);
    std::vector<int32_t> prefix, suffix;
    ASSERT_EQ(gs::build_granite_affixes(g, nullptr, 100, prefix, suffix), TRANSCRIBE_STATUS_OK);
    const int32_t text = static_cast<int32_t>(prefix.size() + suffix.size());
    // 0.5 s gives 2 windows (6 audio embeddings), 3 s gives 10 (30).
    const int32_t n_ctx = text + 6 + 256;
    const std::vector<float> a = test_audio(0.5, 1), longer = test_audio(3.0, 2);
    SessionPtr s = make_session(m.get(), n_ctx);
    LogCapture log;
    transcribe_status call;
    EXPECT_EQ(run_batch(s.get(), {a.data(), nullptr, longer.data(), a.data()}, {size_of(a), 400, size_of(longer), size_of(a)},
                        &call),
              (std::vector<Item>{{TRANSCRIBE_STATUS_OK, "ok"},
                                 {TRANSCRIBE_STATUS_INVALID_ARGUMENT, ""},
                                 {TRANSCRIBE_STATUS_INPUT_TOO_LONG, ""},
                                 {TRANSCRIBE_STATUS_OK, "ok"}}));
    EXPECT_EQ(call, TRANSCRIBE_STATUS_OK);
    const std::string want = "granite run_batch: utterance 2 input too long — 30 audio + " + std::to_string(text) +
                             " prompt tokens leave no room for output within the " + std::to_string(n_ctx) +
                             "-token context (need " + std::to_string(text + 30 + 256) +
                             "). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it.";
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR, want)) << log.all();
    // Every utterance too long: one result each carrying 17, the call succeeds.
    EXPECT_EQ(run_batch(s.get(), {longer.data(), longer.data()}, {size_of(longer), size_of(longer)}, &call),
              (std::vector<Item>{{TRANSCRIBE_STATUS_INPUT_TOO_LONG, ""}, {TRANSCRIBE_STATUS_INPUT_TOO_LONG, ""}}));
    EXPECT_EQ(call, TRANSCRIBE_STATUS_OK);
}

// A context or graph allocation of the batched decode that fails names
// itself in one line and leaves no results.
TEST(GraniteBatch, DecodeFailuresNameTheirStep) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained({"ok"})));
    ASSERT_NE(m, nullptr);
    const std::vector<float> a = test_audio(0.5, 1), b = test_audio(0.8, 2);
    struct Row {
        const char * step;
        const char * message;
    } rows[] = {
        {"prefill_ctx", "granite run_batch: prefill compute context allocation failed — out of memory."},
        {"prefill_alloc", "granite run_batch: batched prefill graph allocation failed — out of memory."},
        {"step_ctx", "granite run_batch: step compute context allocation failed — out of memory."},
        {"step_alloc", "granite run_batch: batched step graph allocation failed — out of memory."},
    };
    for (const Row & r : rows) {
        engine_test::ScopedFault<const char *> fault(transcribe::audio_lm::testing::fail_decode_at, r.step);
        SessionPtr s = make_session(m.get());
        LogCapture log;
        transcribe_status call = TRANSCRIBE_STATUS_OK;
        EXPECT_TRUE(run_batch(s.get(), {a.data(), b.data()}, {size_of(a), size_of(b)}, &call).empty()) << r.step;
        EXPECT_EQ(call, TRANSCRIBE_STATUS_OUT_OF_MEMORY) << r.step;
        EXPECT_EQ(log.errors(), std::vector<std::string>{r.message}) << r.step;
    }
}

// The shortest utterance decodes with the longest one's budget: a budget stop
// of the batch keeps the same 256 tokens as single runs of short audio; a
// repetition stop marks the set 19 and the session truncated.
TEST(GraniteBatch, BudgetAndRepetitionInABatch) {
    TempDir dir;
    expect_batch_stops_as_single_runs<transcribe_session>(
        {endless_path(gp::kEndOfRole), {gp::kEndOfRole, 'a', 'b', 'a'}},
        [&](const std::string & name, const std::vector<int32_t> & path) {
            gp::Plan plan;
            plan.decoder.hidden = plan.decoder.intermediate = 128;
            plan.decoder.head_dim = 32;
            plan.decoder.chain = modelwriter::chain_path(path);
            return load_model(write_model(dir, name, plan));
        });
}

// Word times in a batch, and the serial path (decoder flash attention off)
// giving the same sets.
TEST(GraniteBatch, WordTimesAndTheSerialPath) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained({"hello", " [T:45]", " world", " [T:82]"})));
    ASSERT_NE(m, nullptr);
    transcribe_run_params p = plain_params();
    p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
    const std::vector<float> a = test_audio(0.6, 1), b = test_audio(1.4, 2);
    for (bool flash : {true, false}) {
        SessionPtr s = make_session(m.get());
        static_cast<gs::GraniteSession &>(*s).dec_flash = flash;
        transcribe_status call;
        EXPECT_EQ(run_batch(s.get(), {a.data(), b.data()}, {size_of(a), size_of(b)}, &call, p),
                  (std::vector<Item>{{TRANSCRIBE_STATUS_OK, "hello world"}, {TRANSCRIBE_STATUS_OK, "hello world"}}))
            << flash;
        EXPECT_EQ(call, TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(s->results.size(), 2u);
        ASSERT_EQ(s->results[1].words.size(), 2u);
        EXPECT_EQ(s->results[1].words[1].t1_ms, 820);
        EXPECT_EQ(s->results[1].timestamp_kind, TRANSCRIBE_TIMESTAMPS_WORD);
        EXPECT_EQ(s->results[0].segments.size(), 1u);
    }
}

}  // namespace
}  // namespace granite_test

namespace granite_test {
namespace {

// Keywords fitted once for the whole batch that leave no room beside one
// utterance's audio send the whole batch through single runs. Single runs
// strip the blanks before a continued transcript prefix and keep the prefix
// in the raw text; the batched decode does neither, so the texts show the path.
TEST(GraniteBatch, KeywordsThatDoNotFitTakeTheSerialPath) {
    TempDir dir;
    ModelPtr m = load_model(write_model(dir, "m.gguf", chained({"  world"}, 'o')));
    ASSERT_NE(m, nullptr);
    const auto & g = static_cast<const gs::GraniteModel &>(*m);
    const std::string term(140, 'x');
    const char * const terms[] = {term.c_str()};
    transcribe_run_params p = plain_params();
    p.prefix = "Hello";
    std::vector<int32_t> prefix, suffix, kw;
    ASSERT_EQ(g.tok.encode(" Keywords: " + term, kw), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(gs::build_granite_affixes(g, &p, 0, prefix, suffix), TRANSCRIBE_STATUS_OK);
    const int32_t K = static_cast<int32_t>(kw.size()), text = static_cast<int32_t>(prefix.size() + suffix.size());
    // 0.5 s gives 6 audio embeddings, 1 s gives 12: with 320 + K + 9 positions
    // the keywords fit beside the first, not beside the second.
    const int32_t n_ctx = 320 + K + 9;
    ASSERT_LE(text + 12 + 256, n_ctx);  // the second fits once its run drops the keywords
    p.vocabulary = terms;
    p.n_vocabulary = 1;
    const std::vector<float> a = test_audio(0.5, 1), b = test_audio(1.0, 2);
    SessionPtr s = make_session(m.get(), n_ctx);
    const Item single_a = run_one(s.get(), a, p), single_b = run_one(s.get(), b, p);
    EXPECT_EQ(single_a.status, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
    EXPECT_EQ(single_b, (Item{TRANSCRIBE_STATUS_OK, "world"}));
    transcribe_status call;
    EXPECT_EQ(run_batch(s.get(), {a.data(), b.data()}, {size_of(a), size_of(b)}, &call, p),
              (std::vector<Item>{single_a, single_b}));
    EXPECT_EQ(call, TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(s->results.size(), 2u);
    EXPECT_EQ(s->results[1].raw_text, "Hello  world");

    // Without the keywords the batch decodes together.
    p.vocabulary = nullptr;
    p.n_vocabulary = 0;
    EXPECT_EQ(run_batch(s.get(), {a.data(), b.data()}, {size_of(a), size_of(b)}, &call, p),
              (std::vector<Item>{{TRANSCRIBE_STATUS_OK, "  world"}, {TRANSCRIBE_STATUS_OK, "  world"}}));
    EXPECT_EQ(s->results[1].raw_text, "  world");
}

}  // namespace
}  // namespace granite_test
