// A batched decoder step graph as the lock-step loop drives it: one token
// for each of B utterances, the self-attention over W cached positions, the
// cross-attention over T encoder frames, the greedy next token on the device.
#pragma once

#include <cstdint>

#include "blocks/heads_attention.h"
#include "ggml.h"
#include "runtime/batch.h"

namespace transcribe::kit {

struct BatchedStepGraph {
    ggml_tensor * tokens = nullptr;      // "step.token_ids" I32 [B]
    ggml_tensor * pos = nullptr;         // "step.pos_ids" I32 [B]
    ggml_tensor * kv_idx = nullptr;      // "step.kv_idx" I64 [1, B]
    ggml_tensor * self_mask = nullptr;   // "step.self_mask" F16 [W, 1, 1, B]
    ggml_tensor * cross_mask = nullptr;  // "step.cross_mask" F16 [T, 1, 1, B]
    ggml_tensor * argmax = nullptr;      // "step.argmax" I32 [B]
    int32_t window = 0;                  // W
    int32_t batch = 0;                   // B
    ggml_cgraph * graph = nullptr;
};

// The step's inputs for `batch` utterances over `window` cached positions
// and `frames` encoder frames: "step.token_ids" I32 [B], "step.pos_ids" I32
// [B], "step.kv_idx" I64 [1, B], "step.self_mask" F16 [window, 1, 1, B] and
// "step.cross_mask" F16 [frames, 1, 1, B], then a graph of 16384 nodes.
// False when the graph cannot be made.
inline bool begin_batched_step(ggml_context * ctx, BatchedStepGraph & g, int64_t window, int64_t frames,
                               int64_t batch) {
    g.tokens = blocks::input(ctx, GGML_TYPE_I32, "step.token_ids", batch);
    g.pos = blocks::input(ctx, GGML_TYPE_I32, "step.pos_ids", batch);
    g.kv_idx = blocks::input(ctx, GGML_TYPE_I64, "step.kv_idx", 1, batch);
    g.self_mask = blocks::input(ctx, GGML_TYPE_F16, "step.self_mask", window, 1, 1, batch);
    g.cross_mask = blocks::input(ctx, GGML_TYPE_F16, "step.cross_mask", frames, 1, 1, batch);
    // Uploaded once per build and read by every step: kept out of the
    // allocator's reuse, which would hand its memory to later nodes.
    ggml_set_output(g.cross_mask);
    g.graph = ggml_new_graph_custom(ctx, 16384, false);
    return g.graph != nullptr;
}

// The loop's inputs and output of a built step graph.
inline EncDecStepIO step_io(const BatchedStepGraph & g) {
    return {.tokens = g.tokens,
            .positions = g.pos,
            .positions_i64 = g.kv_idx,
            .kq_mask = g.self_mask,
            .next_tokens = g.argmax,
            .graph = g.graph};
}

}  // namespace transcribe::kit
