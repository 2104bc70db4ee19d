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
// headers (`headers`, the context the model keeps them in) and the storage of
// their data, then the back ends. A family frees what else it keeps on the
// back ends before this.
template <class Model>
void release_model(Model & m, ggml_context *& headers) {
    if constexpr (requires { m.packed; }) m.packed.reset();
    if (headers) ggml_free(headers);
    headers = nullptr;
    m.storage.reset();
    m.plan.reset();
    m.backend = nullptr;
}

// The same for a model that keeps its tensor headers in `weights_ctx`.
template <class Model>
void release_model(Model & m) {
    release_model(m, m.weights_ctx);
}

}  // namespace transcribe::kit
