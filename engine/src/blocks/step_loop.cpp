/*
 * Runs one fixed-width step graph until no sequence is left running: each pass uploads tokens,
 * positions, cache rows and the mask, evaluates once and reads back the chosen tokens. Finished
 * and inactive sequences keep their slot in the batch, and only the host-side flags make the loop
 * ignore what the graph yields for them. Position and mask advance together after a step, so a
 * chosen token finds its own cache entry open when it is fed next.
 */
#include "blocks/step_loop.h"

#include <algorithm>
#include <cmath>

#include "core/stage_clock.h"
#include "core/stop_asked.h"
#include "runtime/repetition.h"

namespace transcribe::causal_lm {

transcribe_status run_batched_step_loop(SessionCore & session, ggml_backend_sched_t sched, const StepBatchedIO & io,
                                        int32_t B, int32_t n_ctx, int32_t end_token, int32_t max_new_tokens,
                                        const StepBatchedState & state, std::vector<std::vector<int32_t>> & outputs,
                                        StepLoopStats * stats, std::vector<uint8_t> * stop_reasons) {
    static const char * const kTag = "batched decode";
    const size_t nb = (size_t) std::max(B, 0);
    // Existing contents are kept and appended to, so tokens already in a sequence's output count
    // towards max_new_tokens.
    if (outputs.size() < nb) outputs.resize(nb);
    auto active = [&](size_t i) { return i < state.active.size() && state.active[i] != 0; };

    std::vector<int32_t> tokens(nb), pos(nb), next(nb);
    std::vector<int64_t> rows(nb);
    std::vector<uint8_t> done(nb), repeated(nb, 0);
    for (size_t i = 0; i < nb; ++i) {
        // A sequence without a given token starts on end_token, which marks it done before the
        // first step.
        tokens[i] = i < state.last_tokens.size() ? state.last_tokens[i] : end_token;
        pos[i] = i < state.positions.size() ? state.positions[i] : 0;
        // A position outside the cache would write past it: such a sequence
        // is at its budget before the first step.
        done[i] = !active(i) || tokens[i] == end_token || pos[i] < 0 || pos[i] >= n_ctx;
    }

    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(nb * (size_t) std::max(n_ctx, 0), ninf);
    for (size_t i = 0; i < nb; ++i) {
        if (!active(i) || pos[i] < 0) continue;
        // The first token attends to its own position and to everything before it: with position 5
        // and n_ctx 8, entries 0..5 open and 6..7 stay at -inf.
        const int32_t last = std::min(pos[i], n_ctx - 1);
        for (int32_t j = 0; j <= last; ++j) mask[i * n_ctx + j] = zero;
    }

    const auto t0 = stage_clock::Clock::now();
    int32_t steps = 0;
    while (std::find(done.begin(), done.end(), 0) != done.end()) {
        if (stop_asked(session)) return TRANSCRIBE_STATUS_ABORTED;
        // A stopped sequence's row takes a value no one reads any more; one
        // at or past the cache end (or before its start) writes into the
        // cache's last (or first) row instead of past it.
        for (size_t i = 0; i < nb; ++i) rows[i] = std::clamp(pos[i], 0, std::max(n_ctx, 1) - 1);
        ggml_backend_tensor_set(io.tokens, tokens.data(), 0, nb * sizeof(int32_t));
        ggml_backend_tensor_set(io.positions, pos.data(), 0, nb * sizeof(int32_t));
        ggml_backend_tensor_set(io.rows, rows.data(), 0, nb * sizeof(int64_t));
        ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        if (ggml_backend_sched_graph_compute(sched, io.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_BACKEND_ERROR;
        ggml_backend_tensor_get(io.next, next.data(), 0, nb * sizeof(int32_t));
        ++steps;

        for (size_t i = 0; i < nb; ++i) {
            if (!active(i) || done[i]) continue;
            const int32_t t = next[i];
            tokens[i] = t;
            outputs[i].push_back(t);
            const int32_t p = ++pos[i];
            if (p < n_ctx && p >= 0) mask[i * n_ctx + p] = zero;
            // The end token is tested first, so it counts as kStopEnd even when it also uses up
            // the budget. From position 5 with n_ctx 8, steps at 5, 6 and 7 give up to three
            // tokens; the third is not fed back, because p is then 8.
            if (t == end_token) {
                done[i] = 1;
            } else if (stop_on_repetition(outputs[i], kTag, TRANSCRIBE_LOG_WARN)) {
                done[i] = 1;
                repeated[i] = 1;
            } else if ((int32_t) outputs[i].size() >= max_new_tokens || p >= n_ctx) {
                done[i] = 1;
            }
        }
    }

    if (stats) {
        stats->steps = steps;
        stats->elapsed_us = stage_clock::us_since(t0);
    }
    std::vector<uint8_t> reasons(nb, kStopEnd);
    for (size_t i = 0; i < nb; ++i) {
        // Skipped sequences keep kStopEnd as well. An active one that began outside the cache has
        // taken no token and falls through to kStopBudget.
        if (!active(i) || tokens[i] == end_token) continue;
        if (repeated[i]) {
            reasons[i] = kStopRepetition;
        } else {
            reasons[i] = kStopBudget;
            trim_repetition_at_budget_stop(outputs[i], kTag, TRANSCRIBE_LOG_WARN);
        }
    }
    if (stop_reasons) *stop_reasons = reasons;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::causal_lm
