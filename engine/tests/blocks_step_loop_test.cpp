// The batched greedy step loop over a stand-in step graph whose next token is
// a fixed function of the fed token: stop reasons, budgets, the cache end,
// the engine's repetition guard, abort, and what is uploaded per step.
#include <cstring>

#include "blocks/causal_lm.h"
#include "blocks/step_loop.h"
#include "blocks_fixture.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

namespace lm = transcribe::causal_lm;

constexpr int V = 8, END = 7;
// next token: 0->1, 1->2, 2->3, 3->END, 4->5, 5->4, 6->6, END->END
constexpr int kNext[V] = {1, 2, 3, END, 5, 4, 6, END};

struct AbortAt {
    int calls = 0;
    int at = 0;  // answer true on this call (1-based); 0 never
};
bool abort_at(void * u) {
    auto * a = static_cast<AbortAt *>(u);
    return ++a->calls == a->at;
}

struct LoopCase {
    const char * name;
    std::vector<uint8_t> active;
    std::vector<int32_t> last, pos;
    std::vector<std::vector<int32_t>> before;  // outputs held before the loop
    int max_new, n_ctx, abort_on;
    int status;
    std::vector<std::vector<int32_t>> want;
    std::vector<uint8_t> reasons;  // {99...} when they must stay unwritten
    int steps;
};

// The stand-in step graph for B sequences and a cache of n_ctx positions on
// a one-thread CPU back end: the inputs, the transition table and the cache
// live in a buffer of their own; the graph looks up the fed token's row,
// takes its argmax and writes a value into the row of the cache the loop
// names for each sequence (as a decoder's step writes its keys and values,
// which stops the program at a row outside the cache).
struct ToyStep {
    ggml_backend_t be = nullptr;
    ggml_context * io_ctx = nullptr;
    ggml_backend_buffer_t io_buf = nullptr;
    ggml_context * gctx = nullptr;
    ggml_backend_sched_t sched = nullptr;
    lm::StepBatchedIO io;

    ToyStep(int B, int n_ctx) {
        be = ggml_backend_cpu_init();
        ggml_backend_cpu_set_n_threads(be, 1);
        ggml_init_params ip = {ggml_tensor_overhead() * 8, nullptr, true};
        io_ctx = ggml_init(ip);
        io.tokens = ggml_new_tensor_1d(io_ctx, GGML_TYPE_I32, B);
        io.positions = ggml_new_tensor_1d(io_ctx, GGML_TYPE_I32, B);
        io.rows = ggml_new_tensor_1d(io_ctx, GGML_TYPE_I64, B);
        io.mask = ggml_new_tensor_2d(io_ctx, GGML_TYPE_F16, n_ctx, B);
        ggml_tensor * table = ggml_new_tensor_2d(io_ctx, GGML_TYPE_F32, V, V);
        ggml_tensor * cache = ggml_new_tensor_3d(io_ctx, GGML_TYPE_F32, 1, n_ctx, B);
        io_buf = ggml_backend_alloc_ctx_tensors(io_ctx, be);
        std::vector<float> onehot(V * V, 0.0f);
        for (int t = 0; t < V; ++t) onehot[kNext[t] + V * t] = 1.0f;
        ggml_backend_tensor_set(table, onehot.data(), 0, onehot.size() * sizeof(float));

        ggml_init_params gp = {ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
        gctx = ggml_init(gp);
        ggml_tensor * rows = ggml_get_rows(gctx, table, io.tokens);  // [V, B]
        io.next = ggml_argmax(gctx, rows);
        ggml_tensor * fresh = ggml_cont(gctx, ggml_view_3d(gctx, rows, 1, 1, B, rows->nb[1], rows->nb[1], 0));
        io.graph = ggml_new_graph(gctx);
        ggml_build_forward_expand(io.graph, io.next);
        ggml_build_forward_expand(io.graph, ggml_set_rows(gctx, cache, fresh, ggml_reshape_2d(gctx, io.rows, 1, B)));
        sched = ggml_backend_sched_new(&be, nullptr, 1, 64, false, true);
    }
    ~ToyStep() {
        ggml_backend_sched_free(sched);
        ggml_free(gctx);
        ggml_backend_buffer_free(io_buf);
        ggml_free(io_ctx);
        ggml_backend_free(be);
    }
    ToyStep(const ToyStep &) = delete;
    ToyStep & operator=(const ToyStep &) = delete;
};

class StepLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(StepLoop, StopsEachSequenceForItsReason) {
    const LoopCase cs = GetParam();
    const int B = (int) cs.last.size();
    ToyStep toy(B, cs.n_ctx);

    lm::StepBatchedState st{cs.active, cs.last, cs.pos};
    std::vector<std::vector<int32_t>> outs = cs.before;
    outs.resize(B);
    lm::StepLoopStats stats{-1, -1};
    std::vector<uint8_t> reasons(B, 99);
    AbortAt ab{0, cs.abort_on};
    transcribe::SessionCore session;
    session.abort_callback = abort_at;
    session.abort_user_data = &ab;

    testing::internal::CaptureStderr();  // the guard's log lines
    const int status = lm::run_batched_step_loop(session, toy.sched, toy.io, B, cs.n_ctx, END, cs.max_new, st, outs,
                                                 &stats, &reasons);
    EXPECT_EQ(status, cs.status);
    EXPECT_EQ(outs, cs.want);
    EXPECT_EQ(reasons, cs.reasons);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(session.aborted, cs.status == TRANSCRIBE_STATUS_ABORTED);
    if (cs.status == TRANSCRIBE_STATUS_OK) {
        EXPECT_EQ(stats.steps, cs.steps);
        EXPECT_GE(stats.elapsed_us, 0);
    } else {
        EXPECT_EQ(stats.steps, -1);  // untouched
    }
}

const std::vector<uint8_t> kUnwritten = {99};

INSTANTIATE_TEST_SUITE_P(
    Cases, StepLoop,
    ::testing::Values(
        // Ends normally (end token last), already ended at prefill, inactive.
        LoopCase{"end_prefill_end_inactive", {1, 1, 0}, {1, END, 1}, {4, 4, 4}, {}, 10, 16, 0, TRANSCRIBE_STATUS_OK,
                 {{2, 3, END}, {}, {}}, {0, 0, 0}, 3},
        // 5 4 5 4 ...: the guard stops a two-token block after 64 tokens and
        // keeps one copy.
        LoopCase{"repetition_guard", {1}, {4}, {0}, {}, 200, 128, 0, TRANSCRIBE_STATUS_OK, {{5, 4}}, {2}, 64},
        // One token held already, budget 3: two more steps.
        LoopCase{"budget_counts_held_tokens", {1}, {6}, {3}, {{0}}, 3, 16, 0, TRANSCRIBE_STATUS_OK, {{0, 6, 6}}, {1},
                 2},
        // At the budget a repeating tail is trimmed to one copy.
        LoopCase{"budget_trims_repeats", {1}, {6}, {0}, {{0}}, 40, 64, 0, TRANSCRIBE_STATUS_OK, {{0, 6}}, {1}, 39},
        LoopCase{"cache_end_before_budget", {1}, {6}, {14}, {}, 100, 16, 0, TRANSCRIBE_STATUS_OK, {{6, 6}}, {1}, 2},
        LoopCase{"abort_at_second_step", {1}, {1}, {0}, {}, 10, 16, 2, TRANSCRIBE_STATUS_ABORTED, {{2}}, kUnwritten,
                 0},
        // A position already at the cache end (or before its start) never
        // writes past it, while the other sequences go on.
        LoopCase{"position_outside_cache", {1, 1}, {1, 1}, {16, 0}, {}, 10, 16, 0, TRANSCRIBE_STATUS_OK,
                 {{}, {2, 3, END}}, {1, 0}, 3},
        LoopCase{"position_before_cache", {1, 1}, {1, 1}, {-1, 0}, {}, 10, 16, 0, TRANSCRIBE_STATUS_OK,
                 {{}, {2, 3, END}}, {1, 0}, 3},
        // One sequence reaches the cache end while the other goes on.
        LoopCase{"cache_end_while_another_goes_on", {1, 1}, {6, 0}, {14, 0}, {}, 100, 16, 0, TRANSCRIBE_STATUS_OK,
                 {{6, 6}, {1, 2, 3, END}}, {1, 0}, 4}),
    [](const auto & info) { return std::string(info.param.name); });

TEST(StepLoopUploads, TokensPositionsRowsAndMaskOfTheLastStep) {
    const int B = 2, NCTX = 6;
    ToyStep toy(B, NCTX);
    const lm::StepBatchedIO & io = toy.io;

    // Sequence 0: 0 -> 1 -> 2 -> 3 -> END from position 1; sequence 1 ends at once.
    lm::StepBatchedState st{{1, 1}, {0, 3}, {1, 0}};
    std::vector<std::vector<int32_t>> outs(B);
    transcribe::SessionCore session;
    ASSERT_EQ(lm::run_batched_step_loop(session, toy.sched, toy.io, B, NCTX, END, 10, st, outs, nullptr, nullptr),
              TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(outs, (std::vector<std::vector<int32_t>>{{1, 2, 3, END}, {END}}));

    // Fourth step: sequence 0 fed token 3 at position 4; sequence 1 stopped
    // after the first step and kept its values (END at position 1).
    int32_t tok[B], pos[B];
    int64_t rows[B];
    std::vector<ggml_fp16_t> mask(NCTX * B);
    ggml_backend_tensor_get(io.tokens, tok, 0, sizeof tok);
    ggml_backend_tensor_get(io.positions, pos, 0, sizeof pos);
    ggml_backend_tensor_get(io.rows, rows, 0, sizeof rows);
    ggml_backend_tensor_get(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    EXPECT_EQ(tok[0], 3);
    EXPECT_EQ(pos[0], 4);
    EXPECT_EQ(rows[0], 4);
    EXPECT_EQ(tok[1], END);
    EXPECT_EQ(pos[1], 1);
    for (int j = 0; j < NCTX; ++j) {
        EXPECT_EQ(ggml_fp16_to_fp32(mask[j]) == 0.0f, j <= 4) << "sequence 0 column " << j;
        EXPECT_EQ(ggml_fp16_to_fp32(mask[NCTX + j]) == 0.0f, j <= 1) << "sequence 1 column " << j;
    }
}

}  // namespace
