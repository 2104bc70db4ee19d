// The attentions of a one-token decoder step on the CPU, one node each, over
// cache rows of d values (head j at j * d / heads) in F32 or F16:
// - over the decoder's own rows 0..pos, the position read from the step's
//   input when the node runs, so one step graph built per utterance costs
//   what the rows filled so far cost, not a masked span of the whole cache;
// - over all rows of a view (the encoder frames' keys and values).
// Scores and weighted values are summed in F32. Shared by the whisper,
// cohere and canary decoders.
#pragma once

#include <cstdint>

#include "ggml.h"

namespace transcribe::encdec {

// q F32 [d] (contiguous, the step's one query row); keys and values F32 or
// F16 [d, capacity] views of one layer's rows (same type and row stride);
// pos I32 [1], or null for every row. Returns F32 [d, 1]: per head,
// softmax(q·k / sqrt(d / heads))·v over rows 0..min(pos, capacity - 1).
ggml_tensor * attention_over_rows(ggml_context * ctx, ggml_tensor * q, ggml_tensor * keys, ggml_tensor * values,
                                  ggml_tensor * pos, int32_t heads);

// Whether `t` is a node made by attention_over_rows.
bool is_attention_over_rows(const ggml_tensor * t);

}  // namespace transcribe::encdec
