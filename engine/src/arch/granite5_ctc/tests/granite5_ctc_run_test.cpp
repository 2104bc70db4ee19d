// granite5_ctc runs end to end: frame counts through subsampling, the result
// as the collapse of the logits, audio too short for the front end or for
// subsampling, abort, and batch runs against single runs.
#include "granite5_ctc_fixture.h"

namespace granite_test {
namespace {

// Each row writes its own model file, runs one second of audio and checks three stages in order:
// the input frames, the logits after subsampling, and the tokens against a collapse recomputed
// here. 16000 samples give 50 encoder frames, and a subsampling layer halves them with integer
// division: 50 to 25 for {1}, then 25 to 12 for {0, 2}, where the odd frame is lost.
TEST(GraniteRun, FrameCountsAndResult) {
    const struct {
        const char * name;
        std::vector<int32_t> subsample;
        int32_t T_out;
    } rows[] = {{"one subsampling layer", {1}, 25}, {"two", {0, 2}, 12}, {"repeated entry acts once", {1, 1}, 25},
                {"none", {}, 50}};
    for (const auto & r : rows) {
        // Declared before the model and the session, so the directory is destroyed last, after
        // both have gone.
        TempDir dir;
        mw::Plan plan;
        plan.subsample_layers = r.subsample;
        ModelPtr model = load(write_model(dir, plan));
        ASSERT_TRUE(model) << r.name;
        SessionPtr s = session(model.get());
        const std::vector<float> pcm = audio(16000);
        ASSERT_EQ(transcribe_run(s.get(), pcm.data(), 16000, nullptr), TRANSCRIBE_STATUS_OK) << r.name;
        const auto & m = model_of(model.get());
        auto & ss = session_of(s.get());
        // The encoder input is measured before subsampling, so it holds 50 frames in every row,
        // whatever T_out is.
        EXPECT_EQ(ss.enc_input.size(), 50u * m.hp.input_dim) << r.name;
        // Fatal on purpose: the collapse below reads T_out * output_dim floats through a raw
        // pointer and would run past a shorter buffer.
        ASSERT_EQ(ss.logits.size(), static_cast<size_t>(r.T_out) * m.hp.output_dim) << r.name;
        // The result is the collapse of those logits.
        std::vector<gc::CtcToken> want;
        gc::ctc_greedy_collapse(ss.logits.data(), r.T_out, m.hp.output_dim, m.hp.blank_id, want);
        // Keeps the comparison from passing on two empty results.
        EXPECT_GT(want.size(), 2u) << r.name;
        ASSERT_EQ(ss.tokens.size(), want.size()) << r.name;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(ss.tokens[i].id, want[i].id);
            // Exact equality needs no tolerance here, since the expected probability comes from
            // the very logits the run left in the session.
            EXPECT_EQ(ss.tokens[i].p, want[i].probability);
        }
        EXPECT_TRUE(ss.has_result);
        if (!want.empty()) {
            ASSERT_EQ(ss.segments.size(), 1u);
            // The segment ends with the audio: 16000 samples at 16 kHz are 1000 ms.
            EXPECT_EQ(ss.segments[0].t1_ms, 1000);
        }
        // The dump name is the same in every row, so the file read here has to come from this
        // row's run.
        EXPECT_EQ(read_dump("dec.ctc_logits"), ss.logits) << r.name;
    }
}

// The three blocks share one session, so the later ones also show that it can still be used after
// a refused run.
TEST(GraniteRun, TooShortAndAborted) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    {
        const std::vector<float> pcm = audio(100);
        // 100 samples at 16 kHz last 0.00625 s, which the message rounds to 0.01.
        expect_run_logs(s.get(), pcm.data(), 100, TRANSCRIBE_STATUS_INVALID_ARGUMENT,
                        "granite5_ctc run: frontend failed on 100 samples (0.01 s) — the clip is too short to "
                        "produce an encoder frame.");
    }
    {
        // 300 samples give one encoder frame, which the subsampling layer
        // cannot halve.
        const std::vector<float> pcm = audio(300);
        expect_run_logs(s.get(), pcm.data(), 300, TRANSCRIBE_STATUS_INPUT_TOO_SHORT,
                        "granite5_ctc encoder: audio too short — the sequence collapses to 0 frames at "
                        "subsampling block 1 (T_enc=1)");
        EXPECT_FALSE(session_of(s.get()).has_result);
    }
    {
        const std::vector<float> pcm = audio(8000);
        // Kept for the last block because the callback is not removed again: it asks to stop at
        // every call, so a later run on this session would be aborted too.
        transcribe_session_set_abort_callback(s.get(), [](void *) { return true; }, nullptr);
        EXPECT_EQ(transcribe_run(s.get(), pcm.data(), 8000, nullptr), TRANSCRIBE_STATUS_ABORTED);
    }
}

// A batch gives each utterance what a run of it alone gives: the same tokens
// and text, and logits within rounding over its own frames.
struct BatchCase {
    // Becomes part of the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char * name;
    // In samples, one entry per utterance, in batch order.
    std::vector<int32_t> lengths;
    std::vector<int32_t> subsample;
    int32_t threads;  // above 1: the front ends run in parallel
};

class Batch : public ::testing::TestWithParam<BatchCase> {};

// The single runs go first and their results are copied out, because the batch then reuses the
// same session.
TEST_P(Batch, EqualsSingleRuns) {
    const BatchCase c = GetParam();
    TempDir dir;
    mw::Plan plan;
    plan.subsample_layers = c.subsample;
    ModelPtr model = load(write_model(dir, plan));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get(), c.threads);
    const int32_t V = model_of(model.get()).hp.output_dim;
    std::vector<std::vector<float>> pcm;
    // The second argument changes with i, also where lengths are equal, so that a result stored in
    // the wrong slot can be noticed.
    for (size_t i = 0; i < c.lengths.size(); ++i) pcm.push_back(audio(static_cast<size_t>(c.lengths[i]), 20 + i));
    std::vector<transcribe_session::ResultSet> single;
    std::vector<std::vector<float>> single_logits;
    for (const auto & p : pcm) {
        ASSERT_EQ(transcribe_run(s.get(), p.data(), static_cast<int32_t>(p.size()), nullptr), TRANSCRIBE_STATUS_OK);
        single.push_back(s->capture_result(TRANSCRIBE_STATUS_OK));
        // A copy, since the next run writes its logits into the same session.
        single_logits.push_back(session_of(s.get()).logits);
    }
    std::vector<const float *> ptrs;
    // These pointers borrow from pcm, which has to stay alive and unchanged until the batch call
    // returns.
    for (const auto & p : pcm) ptrs.push_back(p.data());
    ASSERT_EQ(transcribe_run_batch(s.get(), ptrs.data(), c.lengths.data(), static_cast<int32_t>(c.lengths.size()), nullptr),
              TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(s->results.size(), c.lengths.size());
    for (size_t i = 0; i < c.lengths.size(); ++i) {
        const auto & got = s->results[i];
        EXPECT_EQ(got.status, TRANSCRIBE_STATUS_OK) << c.name;
        EXPECT_EQ(got.raw_text, single[i].raw_text) << c.name << " " << i;
        EXPECT_EQ(got.full_text, single[i].full_text) << c.name << " " << i;
        EXPECT_FALSE(single[i].tokens.empty()) << c.name << " " << i;
        ASSERT_EQ(got.tokens.size(), single[i].tokens.size()) << c.name << " " << i;
        for (size_t k = 0; k < got.tokens.size(); ++k) {
            EXPECT_EQ(got.tokens[k].id, single[i].tokens[k].id);
            EXPECT_NEAR(got.tokens[k].p, single[i].tokens[k].p, 1e-4);
        }
        // Logits of the utterance's own frames (F32 sums in another order,
        // other block lengths of the padding: within 1e-4).
        const std::vector<float> batch = read_dump("dec.ctc_logits.b" + std::to_string(i));
        // Equal sizes mean that the padding added for a longer neighbour does not show up in this
        // utterance's logits.
        ASSERT_EQ(batch.size(), single_logits[i].size()) << c.name << " " << i;
        EXPECT_EQ(batch.size() % static_cast<size_t>(V), 0u);
        expect_close(batch, std::vector<double>(single_logits[i].begin(), single_logits[i].end()), 1e-4, 1e-4,
                     std::string(c.name) + " utterance " + std::to_string(i));
    }
}

// The cases cover no padding at all, ragged lengths with parallel front ends, padding carried
// through two halvings, and padding with no halving.
INSTANTIATE_TEST_SUITE_P(Lengths, Batch,
                         ::testing::Values(BatchCase{"equal", {12000, 12000}, {1}, 1},
                                           BatchCase{"ragged", {16000, 9600, 13000}, {1}, 2},
                                           BatchCase{"ragged_two_subsampling_layers", {16000, 5000}, {0, 2}, 1},
                                           BatchCase{"ragged_no_subsampling", {7000, 16000}, {}, 1}),
                         [](const auto & info) { return std::string(info.param.name); });

TEST(GraniteBatch, AnUtteranceWithoutFramesTakesTheSerialPath) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    const std::vector<float> a = audio(12000, 1), b = audio(100, 2), c = audio(9000, 3), d = audio(300, 4);
    ASSERT_EQ(transcribe_run(s.get(), c.data(), 9000, nullptr), TRANSCRIBE_STATUS_OK);
    // Copied into a string so that the batch on this session cannot change the reference.
    const std::string c_alone = transcribe_raw_text(s.get());
    const float * ptrs[4] = {a.data(), b.data(), c.data(), d.data()};
    const int32_t n[4] = {12000, 100, 9000, 300};
    // The call itself succeeds although two utterances fail; their failures are reported in their
    // own result slots.
    ASSERT_EQ(transcribe_run_batch(s.get(), ptrs, n, 4, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(s->results.size(), 4u);
    EXPECT_EQ(s->results[0].status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(s->results[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s->results[2].status, TRANSCRIBE_STATUS_OK);
    // c follows the refused b, so this also checks that a failure does not shift the later
    // results.
    EXPECT_EQ(s->results[2].raw_text, c_alone);
    // Unlike b, d does yield one encoder frame, and 1 / 2 = 0 frames remain after subsampling,
    // hence the other status.
    EXPECT_EQ(s->results[3].status, TRANSCRIBE_STATUS_INPUT_TOO_SHORT);
}

// An utterance that frames but does not survive the subsampling is refused
// as too short in a batch too, as it is alone, while the others are
// transcribed as alone; a batch of such utterances refuses each of them.
TEST(GraniteBatch, AnUtteranceTheSubsamplingEmptiesIsTooShortAsAlone) {
    TempDir dir;
    ModelPtr model = load(write_model(dir, mw::Plan{}));
    ASSERT_TRUE(model);
    SessionPtr s = session(model.get());
    const std::vector<float> a = audio(12000, 1), d = audio(300, 4);
    ASSERT_EQ(transcribe_run(s.get(), d.data(), 300, nullptr), TRANSCRIBE_STATUS_INPUT_TOO_SHORT);
    ASSERT_EQ(transcribe_run(s.get(), a.data(), 12000, nullptr), TRANSCRIBE_STATUS_OK);
    const std::string a_alone = transcribe_raw_text(s.get());
    struct Case {
        const char * name;
        // Pointers to a and d, so one recording can appear twice in a batch; want runs parallel to
        // this list.
        std::vector<const std::vector<float> *> items;
        std::vector<transcribe_status> want;
    };
    const Case cases[] = {
        {"mixed", {&a, &d}, {TRANSCRIBE_STATUS_OK, TRANSCRIBE_STATUS_INPUT_TOO_SHORT}},
        {"all too short", {&d, &d}, {TRANSCRIBE_STATUS_INPUT_TOO_SHORT, TRANSCRIBE_STATUS_INPUT_TOO_SHORT}},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<const float *> ptrs;
        std::vector<int32_t> n;
        // The comma keeps both appends in the loop body, so pointers and lengths stay in step.
        for (const auto * v : c.items) ptrs.push_back(v->data()), n.push_back(static_cast<int32_t>(v->size()));
        ASSERT_EQ(transcribe_run_batch(s.get(), ptrs.data(), n.data(), static_cast<int32_t>(n.size()), nullptr),
                  TRANSCRIBE_STATUS_OK);
        ASSERT_EQ(s->results.size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(s->results[i].status, c.want[i]) << i;
            if (c.want[i] == TRANSCRIBE_STATUS_OK) {
                EXPECT_EQ(s->results[i].raw_text, a_alone) << i;
            } else {
                // In the second case slot 0 held a good result just before, so a leftover from the
                // earlier batch would be caught here.
                EXPECT_FALSE(s->results[i].has_result) << i;
            }
        }
    }
}

}  // namespace
}  // namespace granite_test
