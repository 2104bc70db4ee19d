// Batch runners, packing and mask helpers, and the lock-step greedy decode
// loop of encoder-decoder models.
#include <gtest/gtest.h>

#include <cmath>

#include "core/model.h"
#include "engine_test_support.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "runtime/batch.h"

namespace {

using engine_test::LogCapture;
using namespace transcribe;

// Each item's "transcript" is its sample count; chosen counts give chosen statuses.
transcribe_status fake_run(transcribe_session & s, const float *, int32_t n) {
    // The outcome is left on the session, where the runner picks it up. Counts 21 and 13 return
    // without touching full_text or has_result, so whatever the item before left there stays
    // unless the runner clears it.
    s.mel_us = 10;
    s.encode_us = 20;
    s.decode_us = n;
    switch (n) {
        case 18: s.full_text = "cut"; s.has_result = true; return TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
        case 19: s.full_text = "rep"; s.has_result = true; return TRANSCRIBE_STATUS_OUTPUT_REPETITION;
        case 21: return TRANSCRIBE_STATUS_INPUT_TOO_SHORT;
        case 13: return TRANSCRIBE_STATUS_ABORTED;
        default: s.full_text = std::to_string(n); s.has_result = true; return TRANSCRIBE_STATUS_OK;
    }
}

TEST(BatchSerial, OneResultPerItemInOrder) {
    const float x[32] = {};
    // Each row lists one status and text per expected result, which can be fewer than the inputs:
    // counts {19, 13, 4} give two, because 13 aborts and 4 is not run. The empty text expected for
    // 13 also shows that the "rep" of the item before it is not carried over.
    const struct {
        const char * label;
        std::vector<const float *> pcm;
        std::vector<int32_t> counts;
        transcribe_status status;
        std::vector<transcribe_status> statuses;
        std::vector<std::string> texts;
        bool truncated;
    } cases[] = {
        {"null input in the middle", {x, nullptr, x}, {5, 5, 7}, TRANSCRIBE_STATUS_OK,
         {0, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0}, {"5", "", "7"}, false},
        {"empty item", {x, x}, {0, 3}, TRANSCRIBE_STATUS_OK, {TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0}, {"", "3"}, false},
        {"failed item without result", {x, x}, {21, 4}, TRANSCRIBE_STATUS_OK, {TRANSCRIBE_STATUS_INPUT_TOO_SHORT, 0},
         {"", "4"}, false},
        {"partial results kept", {x, x, x}, {18, 2, 19}, TRANSCRIBE_STATUS_OK,
         {TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, 0, TRANSCRIBE_STATUS_OUTPUT_REPETITION}, {"cut", "2", "rep"}, true},
        {"an aborted item ends the batch", {x, x, x}, {19, 13, 4}, TRANSCRIBE_STATUS_ABORTED,
         {TRANSCRIBE_STATUS_OUTPUT_REPETITION, TRANSCRIBE_STATUS_ABORTED}, {"rep", ""}, true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.label);
        transcribe_session s;
        s.results.push_back({});  // runners only append
        const transcribe_status st = run_batch_serial(
            s, c.pcm.data(), c.counts.data(), static_cast<int32_t>(c.pcm.size()),
            [&](const float * p, int32_t n) { return fake_run(s, p, n); });
        EXPECT_EQ(st, c.status);
        // The extra one is the entry pushed before the run. This has to be an ASSERT, since the
        // loop below would read past the end of a shorter list.
        ASSERT_EQ(s.results.size(), c.statuses.size() + 1);
        for (size_t i = 0; i < c.statuses.size(); ++i) {
            EXPECT_EQ(s.results[i + 1].status, c.statuses[i]) << i;
            EXPECT_EQ(s.results[i + 1].full_text, c.texts[i]) << i;
        }
        // The flag covers more than cut texts: the last row has a repetition stop (19) but no
        // count 18, and still expects true.
        EXPECT_EQ(s.output_truncated, c.truncated);
    }
}

TEST(BatchSerial, AbortCallbackIsPolledBeforeEachItem) {
    const float x[8] = {};
    const float * pcm[3] = {x, x, x};
    const int32_t counts[3] = {3, 3, 3};
    transcribe_session s;
    int calls = 0;
    // A lambda without captures converts to a plain function pointer, so the counter travels
    // through abort_user_data. The callback gives false on calls 1 and 2 and true on call 3.
    s.abort_callback = [](void * ud) { return ++*static_cast<int *>(ud) > 2; };
    s.abort_user_data = &calls;
    EXPECT_EQ(run_batch_serial(s, pcm, counts, 3, [&](const float * p, int32_t n) { return fake_run(s, p, n); }),
              TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(s.aborted);
    // Items 0 and 1 ran; the third poll stopped the batch before item 2, which leaves no result.
    // An item that itself returns ABORTED does get one, as the table in the test above expects.
    EXPECT_EQ(s.results.size(), 2u);
}

TEST(BatchSlices, SharedEncoderTimesAreSplit) {
    const float feats[6] = {1, 2, 3, 4, 5, 6};
    transcribe_session s;
    std::vector<float> firsts;
    EXPECT_EQ(decode_batch_slices(s, 3, feats, 2, 300, 31,
                                  [&](int32_t i, const float * f) {
                                      firsts.push_back(f[0]);
                                      s.decode_us = i;
                                      // Item 1 ends as truncated with no result flag set. Its
                                      // status must still be recorded at index 1, while the call
                                      // as a whole returns OK.
                                      s.has_result = i != 1;
                                      return i == 1 ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
                                  }),
              TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(firsts, (std::vector<float>{1, 3, 5}));
    ASSERT_EQ(s.results.size(), 3u);
    EXPECT_EQ(s.results[1].status, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    // The shared 300 and 31 are divided by the 3 items in whole numbers: 300 / 3 = 100, and 31 / 3
    // = 10 with the remainder dropped. decode_us is each item's own, here its index.
    EXPECT_EQ(s.results[2].encode_us, 100);
    EXPECT_EQ(s.results[2].mel_us, 10);
    EXPECT_EQ(s.results[2].decode_us, 2);
}

TEST(BatchPacking, ChannelMajorPaddingAndMasks) {
    // Two items of 2 channels: lengths 3 and 1, padded to 4 frames.
    std::vector<float> out;
    // The result is 2 items x 2 channels x 4 frames = 16 values. Each channel is padded on its
    // own, so the first item's 4, 5, 6 start at index 4, not 3.
    pack_pad_channel_major(out, {{1, 2, 3, 4, 5, 6}, {7, 8}}, {3, 1}, 2, 4);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 0, 4, 5, 6, 0, 7, 0, 0, 0, 8, 0, 0, 0}));
    // An item shorter than its declared length is never read past its end.
    pack_pad_channel_major(out, {{1, 2}}, {3}, 2, 4);
    // 3 frames of 2 channels need 6 values and the item has 2. It comes out as zeros throughout
    // instead of having its 2 values copied, and the output shrinks from 16 to 8 values.
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 0}));

    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_init_params ip = {ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * m = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    std::vector<float> v(6);
    // An additive mask, one row of 3 per item: length 2 leaves frame 2 at -1e30, length 3 masks
    // nothing.
    fill_keypad_mask(m, {2, 3}, 3, 2);
    ggml_backend_tensor_get(m, v.data(), 0, 24);
    EXPECT_EQ(v, (std::vector<float>{0, 0, -1e30f, 0, 0, 0}));
    // The opposite convention, 1 for a valid frame and 0 for padding: length 0 gives a row of
    // zeros, length 1 marks just the first frame. The whole tensor is rewritten, so the -1e30 of
    // the earlier fill is gone.
    fill_valid_frame_mask(m, {0, 1}, 3, 2);
    ggml_backend_tensor_get(m, v.data(), 0, 24);
    EXPECT_EQ(v, (std::vector<float>{0, 0, 0, 1, 0, 0}));
    fill_valid_frame_mask(nullptr, {1}, 3, 1);
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(cpu);
}

// A step graph whose greedy next token comes from a transition table:
// next = table[token]. The mask and positions are inputs of the graph too.
class StepLoop : public ::testing::Test {
protected:
    void SetUp() override {
        cpu = ggml_backend_cpu_init();
        sched = ggml_backend_sched_new(&cpu, nullptr, 1, 256, false, true);
    }
    void TearDown() override {
        ggml_backend_sched_free(sched);
        if (inputs_buf) ggml_backend_buffer_free(inputs_buf);
        if (inputs) ggml_free(inputs);
        if (graph_ctx) ggml_free(graph_ctx);
        ggml_backend_free(cpu);
    }

    transcribe_status build(int32_t capacity, EncDecStepIO & io) {
        // The decode loop calls this for each capacity it wants, and the list lets the tests check
        // the growth. What the previous build made is released first, since every tensor in io is
        // created anew.
        capacities.push_back(capacity);
        if (inputs_buf) ggml_backend_buffer_free(inputs_buf);
        if (inputs) ggml_free(inputs);
        if (graph_ctx) ggml_free(graph_ctx);
        ggml_init_params ip = {ggml_tensor_overhead() * 8, nullptr, true};
        inputs = ggml_init(ip);
        io.tokens = ggml_new_tensor_1d(inputs, GGML_TYPE_I32, batch);
        io.positions = ggml_new_tensor_1d(inputs, GGML_TYPE_I32, batch);
        io.positions_i64 = ggml_new_tensor_1d(inputs, GGML_TYPE_I64, batch);
        io.kq_mask = ggml_new_tensor_2d(inputs, GGML_TYPE_F16, capacity, batch);
        // One row of width 1 per token, so looking up row `token` yields table[token]. Only the
        // tokens and this table feed the graph; positions and mask are allocated beside them in
        // inputs_buf so that they have memory to be written to.
        ggml_tensor * tab = ggml_new_tensor_2d(inputs, GGML_TYPE_I32, 1, static_cast<int64_t>(table.size()));
        inputs_buf = ggml_backend_alloc_ctx_tensors(inputs, cpu);
        ggml_backend_tensor_set(tab, table.data(), 0, table.size() * sizeof(int32_t));

        ggml_init_params gp = {ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
        graph_ctx = ggml_init(gp);
        ggml_tensor * rows = ggml_get_rows(graph_ctx, tab, io.tokens);  // [1, batch] I32
        io.next_tokens = ggml_reshape_1d(graph_ctx, rows, batch);
        io.graph = ggml_new_graph(graph_ctx);
        ggml_build_forward_expand(io.graph, io.next_tokens);
        // The scheduler still holds the allocation of the graph before; it has to be reset before
        // it can take the new one.
        ggml_backend_sched_reset(sched);
        return ggml_backend_sched_alloc_graph(sched, io.graph) ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }

    transcribe_status loop(const std::vector<int32_t> & prompt, int32_t max_new, int32_t max_pos,
                           const std::vector<uint8_t> & active, int32_t initial_capacity = 4) {
        out.assign(static_cast<size_t>(batch), {});
        return run_batched_encdec_step_loop(
            session, sched, [this](int32_t cap, EncDecStepIO & io) { return build(cap, io); }, prompt,
            static_cast<int32_t>(prompt.size()), initial_capacity, max_new, max_pos, k_end, batch, active, out, &steps,
            &reasons);
    }

    static constexpr int32_t k_end = 0;
    ggml_backend_t cpu = nullptr;
    ggml_backend_sched_t sched = nullptr;
    ggml_context * inputs = nullptr;
    ggml_context * graph_ctx = nullptr;
    ggml_backend_buffer_t inputs_buf = nullptr;
    std::vector<int32_t> table;
    std::vector<int32_t> capacities;
    int32_t batch = 1;
    transcribe_session session;
    std::vector<std::vector<int32_t>> out;
    int32_t steps = -1;
    std::vector<uint8_t> reasons;
};

TEST_F(StepLoop, DecodesToTheEndTokenAndGrowsTheCapacity) {
    // 1 -> 2 -> 3 -> ... -> 9 -> end
    table = {0, 2, 3, 4, 5, 6, 7, 8, 9, 0};
    // The prompt step gives 2 and each later step the next token. Feeding 9 gives the end token,
    // which counts as a step but is not output: 8 tokens, 9 steps. Nine positions outgrow capacity
    // 4 and then 8, hence three builds.
    ASSERT_EQ(loop({1}, 100, 64, {1}), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(out[0], (std::vector<int32_t>{2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(reasons, (std::vector<uint8_t>{ENCDEC_STOP_END}));
    EXPECT_EQ(steps, 9);
    EXPECT_EQ(capacities, (std::vector<int32_t>{4, 8, 16}));
}

TEST_F(StepLoop, BudgetAndPositionCaps) {
    table = {0, 2, 3, 4, 5, 6, 7, 8, 9, 0};
    ASSERT_EQ(loop({1}, 3, 64, {1}), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(out[0], (std::vector<int32_t>{2, 3, 4}));  // at most max_new_tokens
    EXPECT_EQ(reasons[0], ENCDEC_STOP_BUDGET);

    ASSERT_EQ(loop({1}, 1, 64, {1}), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(out[0], (std::vector<int32_t>{2}));  // only the prompt steps run
    EXPECT_EQ(steps, 1);

    capacities.clear();
    ASSERT_EQ(loop({1}, 100, 6, {1}), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(out[0].size(), 6u);  // positions 0..5
    EXPECT_EQ(reasons[0], ENCDEC_STOP_BUDGET);
    EXPECT_EQ(capacities, (std::vector<int32_t>{4, 6}));  // doubling capped at max_positions
}

TEST_F(StepLoop, LockStepItemsRepetitionAndInactiveItems) {
    batch = 3;
    // Item tokens all start from the shared prompt 1; the table makes the
    // output cycle 5 -> 6 -> 5 ... after 2 (2 -> 5).
    table = {0, 2, 5, 0, 0, 6, 5};
    ASSERT_EQ(loop({1}, 500, 1000, {1, 0, 1}), TRANSCRIBE_STATUS_OK);
    // The inactive item reports the end reason and has no tokens. The two active ones stop before
    // the budget of 500, and the cycle 5, 6 is kept once.
    EXPECT_EQ(reasons, (std::vector<uint8_t>{ENCDEC_STOP_REPETITION, ENCDEC_STOP_END, ENCDEC_STOP_REPETITION}));
    EXPECT_EQ(out[0], (std::vector<int32_t>{2, 5, 6}));
    EXPECT_TRUE(out[1].empty());

    ASSERT_EQ(loop({1}, 50, 1000, {0, 0, 0}), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(steps, 1);  // no decode step after the prompt
    EXPECT_EQ(reasons, (std::vector<uint8_t>{0, 0, 0}));
}

TEST_F(StepLoop, BudgetStopTrimsARepeatingTail) {
    table = {0, 2, 5, 0, 0, 6, 5};
    // 40 tokens are 2, 5 and then 19 copies of (6, 5). The budget ends the run before the
    // repetition stop does, so the reason stays the budget although the tail is trimmed.
    ASSERT_EQ(loop({1}, 40, 1000, {1}), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(reasons[0], ENCDEC_STOP_BUDGET);
    EXPECT_EQ(out[0], (std::vector<int32_t>{2, 5, 6, 5}));  // the repeating (6, 5) tail trimmed to one copy
}

TEST_F(StepLoop, AbortAndBuildFailures) {
    table = {0, 2, 3, 0};
    session.abort_callback = [](void *) { return true; };
    EXPECT_EQ(loop({1, 1}, 10, 64, {1}), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(session.aborted);
    session.abort_callback = nullptr;

    LogCapture log;
    out.assign(1, {});
    int builds = 0;
    // The first build, at capacity 2, works; the loop then needs a third position and asks for a
    // larger graph, and that build fails. `out` is reset by hand above because this call does not
    // go through loop().
    const auto fails_on_growth = [&](int32_t cap, EncDecStepIO & io) {
        return ++builds > 1 ? TRANSCRIBE_STATUS_OUT_OF_MEMORY : build(cap, io);
    };
    table = {0, 2, 3, 4, 5, 6, 7, 8, 9, 0};
    EXPECT_EQ(run_batched_encdec_step_loop(session, sched, fails_on_growth, {1}, 1, 2, 50, 64, k_end, 1, {1}, out,
                                           nullptr, nullptr),
              TRANSCRIBE_STATUS_OUT_OF_MEMORY);
    EXPECT_TRUE(log.has_line(TRANSCRIBE_LOG_ERROR,
                             "batched decode: step graph allocation failed — out of memory. Lower "
                             "transcribe_session_params.n_ctx or the batch size."))
        << log.all();
}

}  // namespace
