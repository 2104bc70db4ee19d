// Greedy decoding of several sequences at once: one step graph (built by the
// family over a batched KV cache) yields the next token of every sequence per
// evaluation; the loop feeds tokens, positions and the mask in, reads the
// chosen tokens out and decides per sequence when to stop.
#pragma once

#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "core/model.h"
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

// Polls the session's abort callback before every step (an abort sets
// session.aborted and returns ABORTED), and stops a sequence whose output
// starts repeating (the engine's repetition guard). Returns OK, ABORTED or
// BACKEND_ERROR; the last two keep the tokens of completed steps and write
// no stop reasons or stats.
transcribe_status run_batched_step_loop(SessionCore & session, ggml_backend_sched_t sched, const StepBatchedIO & io,
                                        int32_t B, int32_t n_ctx, int32_t end_token, int32_t max_new_tokens,
                                        const StepBatchedState & state, std::vector<std::vector<int32_t>> & outputs,
                                        StepLoopStats * stats, std::vector<uint8_t> * stop_reasons);

}  // namespace transcribe::causal_lm
