// The lock-step decoder loop's view of a family's batched step graph, whose
// record names its inputs and output the way these families do (tokens, pos,
// kv_idx, self_mask, argmax, graph).
#pragma once

#include "runtime/batch.h"

namespace transcribe::kit {

template <class StepGraph>
EncDecStepIO step_io(const StepGraph & g) {
    return {.tokens = g.tokens,
            .positions = g.pos,
            .positions_i64 = g.kv_idx,
            .kq_mask = g.self_mask,
            .next_tokens = g.argmax,
            .graph = g.graph};
}

}  // namespace transcribe::kit
