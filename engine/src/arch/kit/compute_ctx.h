// The session's scratch context for graph descriptions, and which back ends
// count as GPUs for the families' choice of graph forms.
#pragma once

#include <cstddef>

#include "backend/transcribe_backend.h"
#include "core/model.h"
#include "ggml.h"

namespace transcribe::kit {

// Compute contexts are sized in MiB.
inline constexpr size_t k_mib = size_t(1) << 20;

// Replaces the session's compute context by a fresh description-only one of
// `bytes`; false when it cannot be made (the session then has none).
inline bool renew_compute_ctx(SessionCore & s, size_t bytes) {
    if (s.compute_ctx) {
        ggml_free(s.compute_ctx);
        s.compute_ctx = nullptr;
    }
    ggml_init_params ip = {bytes, nullptr, true};
    s.compute_ctx = ggml_init(ip);
    return s.compute_ctx != nullptr;
}

// Every kind but an unknown one, the CPU and an accelerator.
inline bool is_gpu_class(BackendKind kind) {
    return !(kind == BACKEND_KIND_UNKNOWN || kind == BACKEND_KIND_CPU || kind == BACKEND_KIND_ACCEL);
}

}  // namespace transcribe::kit
