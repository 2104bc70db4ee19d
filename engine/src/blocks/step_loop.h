// Greedy decoding of several sequences at once: one step graph (built by the
// family over a batched KV cache) yields the next token of every sequence per
// evaluation; the loop feeds tokens, positions and the mask in, reads the
// chosen tokens out and decides per sequence when to stop.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::causal_lm {

// Tensors of the step graph; B sequences, n_ctx cache positions each.
struct StepBatchedIO {
    ggml_tensor * tokens = nullptr;     // int32 [B] input
    ggml_tensor * positions = nullptr;  // int32 [B] input
    ggml_tensor * rows = nullptr;       // int64 [B] input: cache row written (the position)
    ggml_tensor * mask = nullptr;       // F16 [n_ctx, B] input: 0 attended, -inf elsewhere
    ggml_tensor * next = nullptr;       // int32 [B] output: the chosen token
    ggml_cgraph * graph = nullptr;
};

struct StepBatchedState {
    std::vector<uint8_t> active;       // 0: skip this sequence
    std::vector<int32_t> last_tokens;  // the token each sequence feeds first
    std::vector<int32_t> positions;    // its position
};

struct StepLoopStats {
    int32_t steps = 0;  // graph evaluations
    int64_t elapsed_us = 0;
};

// Stop reasons, one byte per sequence.
enum StopReason : uint8_t { kStopEnd = 0, kStopBudget = 1, kStopRepetition = 2 };

// What the loop needs of its session and of the engine's repetition guard.
struct StepLoopHooks {
    bool (*abort_requested)(void * user) = nullptr;  // polled before every step
    void * user = nullptr;
    bool * aborted = nullptr;  // set when an abort ends the loop
    // True when the tokens end in a repeat (the repeats are dropped).
    bool (*stop_on_repetition)(std::vector<int32_t> & tokens, const char * tag) = nullptr;
    // Trims a repeating tail at a budget stop.
    void (*trim_at_budget_stop)(std::vector<int32_t> & tokens, const char * tag) = nullptr;
};

// Returns kOk, kAborted (outputs keep the completed steps, no reasons or
// stats written) or kBackendError (a failed compute, likewise).
int run_batched_step_loop(const StepLoopHooks & hooks, ggml_backend_sched_t sched, const StepBatchedIO & io,
                          int32_t B, int32_t n_ctx, int32_t end_token, int32_t max_new_tokens,
                          const StepBatchedState & state, std::vector<std::vector<int32_t>> & outputs,
                          StepLoopStats * stats, std::vector<uint8_t> * stop_reasons);

}  // namespace transcribe::causal_lm
