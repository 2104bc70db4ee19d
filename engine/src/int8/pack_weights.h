// Packing a model's matrix-product weights at load: the Q8_0 ones only (F16
// and F32 weights keep their precision on the float path), and only on the
// CPU, where the packed product runs.
#pragma once

#include <vector>
#include <memory>

#include "backend/transcribe_backend.h"
#include "ggml.h"
#include "int8/registry.h"
#include "transcribe.h"

namespace transcribe::int8 {

// Packs every Q8_0 weight of `weights` (null entries skipped) into a new set,
// or leaves `out` empty when the product is switched off or the primary back
// end is not the CPU.
// Then releases the original bytes of what it packed. Status 7 (with a
// message naming `who`) when packing fails.
transcribe_status pack_q8_weights(const BackendPlan & plan, const std::vector<const ggml_tensor *> & weights,
                                  const char * who, std::unique_ptr<PackedSet> & out);

}  // namespace transcribe::int8
