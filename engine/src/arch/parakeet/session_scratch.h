// Session scratch shared by the batch and streaming paths: the key/value cast
// a session's KV setting maps to, and the session's scheduler.
#pragma once

#include "arch/parakeet/host_decoder.h"
#include "arch/parakeet/parakeet_model.h"
#include "blocks/graph_util.h"

namespace transcribe::parakeet {

// Session kv_type 1 -> F32 keys and values (no cast), 2 -> F16, otherwise
// automatic.
blocks::KvCast kv_cast_for(int32_t kv_type);

// Creates the session's scheduler over the model's back ends when it has
// none: OK, or BACKEND_ERROR after logging "<prefix>: <failure>".
transcribe_status ensure_session_scheduler(ParakeetSession & s, const ParakeetModel & m, const char * failure);

// Where the session's transducer decoder computes its steps: the session's
// CPU back end with the run's thread count (a back end that cannot be made
// leaves the decoder its own, on the calling thread).
StepCompute decoder_steps(ParakeetSession & s);

// Frees the session's compute context (forgetting what lived in it) and
// makes a new one of `bytes` metadata bytes; false when ggml_init fails.
bool renew_compute_context(ParakeetSession & s, size_t bytes);

}  // namespace transcribe::parakeet
