// The self-attention of a one-token decoder step on the CPU as one node that
// reads the step's position when it runs: it attends to cache rows 0..pos
// only, so one step graph built per utterance costs what the rows filled so
// far cost, not a masked span of the whole cache. Shared by the whisper,
// cohere and canary decoders, whose caches hold one row of d values per
// position (head j at j * d / heads), in F32 or F16.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe::encdec {

// q F32 [d] (contiguous, the step's one query row); keys and values F32 or
// F16 [d, capacity] views of one layer's rows (same type and row stride);
// pos I32 [1]. Returns F32 [d, 1]: per head, softmax(q·k / sqrt(d / heads))·v
// over rows 0..min(pos, capacity - 1).
ggml_tensor * self_attention_upto(ggml_context * ctx, ggml_tensor * q, ggml_tensor * keys, ggml_tensor * values,
                                  ggml_tensor * pos, int32_t heads);

}  // namespace transcribe::encdec
