// The four flat tensors a decoder's caches live in: the self-attention keys
// and values and the cross-attention keys and values, in a context of their
// own and one backend buffer cleared to zero. The families lay their layers,
// items and positions out inside them as their graphs read them.
#pragma once

#include <cstdint>

#include "backend/transcribe_backend.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::blocks {

struct FlatKv {
    ggml_context * ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ggml_tensor * self_k = nullptr, * self_v = nullptr;    // self_n values each
    ggml_tensor * cross_k = nullptr, * cross_v = nullptr;  // cross_n values each
};

// Makes the four tensors of `type`, named kv_self_k, kv_self_v, kv_cross_k
// and kv_cross_v followed by `suffix`. Without a context or a buffer it
// returns false with every member null, after logging "<who>: ggml_init
// failed" or "<who>: buffer alloc failed" unless `quiet`.
bool alloc_flat_kv(FlatKv & kv, ggml_backend_t backend, int64_t self_n, int64_t cross_n, ggml_type type,
                   const char * suffix, const char * who, bool quiet);

// The same into a cache with members of these names (ctx, buffer, self_k,
// self_v, cross_k, cross_v); the cache's other members stay as they are.
template <class Cache>
bool alloc_flat_kv(Cache & c, ggml_backend_t backend, int64_t self_n, int64_t cross_n, ggml_type type,
                   const char * suffix, const char * who, bool quiet) {
    FlatKv kv;
    const bool ok = alloc_flat_kv(kv, backend, self_n, cross_n, type, suffix, who, quiet);
    c.ctx = kv.ctx;
    c.buffer = kv.buffer;
    c.self_k = kv.self_k;
    c.self_v = kv.self_v;
    c.cross_k = kv.cross_k;
    c.cross_v = kv.cross_v;
    return ok;
}

// Gives back a cache's buffer and context and nulls the six members; the
// cache's own counters are the caller's to reset.
template <class Cache>
void release_flat_kv(Cache & c) {
    safe_buffer_free(c.buffer);
    c.buffer = nullptr;
    if (c.ctx) ggml_free(c.ctx);
    c.ctx = nullptr;
    c.self_k = c.self_v = c.cross_k = c.cross_v = nullptr;
}

}  // namespace transcribe::blocks
