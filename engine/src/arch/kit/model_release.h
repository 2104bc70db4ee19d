// Freeing what a loaded model holds, for the destructors of the families.
// Everything that lives on a back end goes before the back ends themselves.
#pragma once

#include "backend/transcribe_backend.h"
#include "ggml.h"

namespace transcribe::kit {

// Frees a context of tensor headers and the back-end buffer that holds its
// tensors' data, leaving both null.
inline void free_tensors(ggml_context *& ctx, ggml_backend_buffer_t & buffer) {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
}

// Frees the packed products (where the model has them), the file's tensor
// headers (`weights_ctx`) and the storage of their data, then the back ends.
// A family frees what else it keeps on the back ends before this.
template <class Model>
void release_model(Model & m) {
    if constexpr (requires { m.packed; }) m.packed.reset();
    if (m.weights_ctx) ggml_free(m.weights_ctx);
    m.weights_ctx = nullptr;
    m.storage.reset();
    m.plan.reset();
    m.backend = nullptr;
}

}  // namespace transcribe::kit
