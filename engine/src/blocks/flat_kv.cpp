/*
 * Allocates the four key and value tensors of a decoder cache as one unit, with headers in a small
 * ggml context and data in one zeroed backend buffer. The handles reach kv only once both exist,
 * so a failure leaves the caller nothing to release.
 */
#include "blocks/flat_kv.h"

#include <string>

#include "core/log.h"

namespace transcribe::blocks {

bool alloc_flat_kv(FlatKv & kv, ggml_backend_t backend, int64_t self_n, int64_t cross_n, ggml_type type,
                   const char * suffix, const char * who, bool quiet) {
    // Earlier handles are dropped here, not freed; a cache that still owns a buffer goes through
    // release_flat_kv first.
    kv = FlatKv{};
    // Room for exactly four tensor headers and, with no_alloc set, no data; a fifth tensor would
    // need a larger context.
    ggml_init_params ip = {4 * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    if (!ctx) {
        if (!quiet) log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_init failed", who);
        return false;
    }
    const std::string s = suffix;
    auto flat = [&](int64_t n, const char * name) {
        ggml_tensor * t = ggml_new_tensor_1d(ctx, type, n);
        ggml_set_name(t, (name + s).c_str());
        return t;
    };
    ggml_tensor * self_k = flat(self_n, "kv_self_k");
    ggml_tensor * self_v = flat(self_n, "kv_self_v");
    ggml_tensor * cross_k = flat(cross_n, "kv_cross_k");
    ggml_tensor * cross_v = flat(cross_n, "kv_cross_v");
    ggml_backend_buffer_t buffer = backend ? ggml_backend_alloc_ctx_tensors(ctx, backend) : nullptr;
    if (!buffer) {
        if (!quiet) log_msg(TRANSCRIBE_LOG_ERROR, "%s: buffer alloc failed", who);
        ggml_free(ctx);
        return false;
    }
    ggml_backend_buffer_clear(buffer, 0);
    kv = {.ctx = ctx, .buffer = buffer, .self_k = self_k, .self_v = self_v, .cross_k = cross_k, .cross_v = cross_v};
    return true;
}

}  // namespace transcribe::blocks
