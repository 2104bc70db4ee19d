// The decoder caches of the encoder-decoder families: one buffer of four flat
// tensors, cleared with one call.
#include "arch/encdec/encdec.h"
#include "arch/kit/flat_cache.h"
#include "blocks/flat_kv.h"
#include "core/log.h"

namespace transcribe::encdec {

// Returns the cache to its unallocated state. The batch goes back to 1 rather than 0, because one
// utterance is the baseline that run() compares against when it decides whether to keep a cache.
void KvCache::free() {
    blocks::release_flat_kv(*this);
    n_ctx = n_past = n_past_2 = T_enc = 0;
    batch = 1;
    cross_ready = false;
}

namespace {

// Frees before allocating, so a live cache can be initialised again without holding two buffers.
// The shape fields are written after the allocation succeeds; on failure they keep the zeroes from
// free(), and run() cannot mistake the cache for one that fits.
bool make(KvCache & c, const Texts & t, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t width,
          int32_t layers, int32_t batch, ggml_type type) {
    c.free();
    if (!kit::alloc_flat_cache(c, backend, t.tag, {layers, width, n_ctx, T_enc, batch}, type)) return false;
    c.n_ctx = n_ctx;
    c.T_enc = T_enc;
    c.batch = batch;
    c.n_past = c.n_past_2 = 0;
    c.cross_ready = false;
    return true;
}

}  // namespace

bool kv_cache_init(KvCache & cache, const Texts & t, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc,
                   int32_t width, int32_t layers, ggml_type type) {
    // The type is checked before make() runs, so a rejected type leaves an existing cache as it
    // was.
    if (!kit::flat_cache_type_ok(type, t.tag, t.kv_bad_type, false)) return false;
    if (!make(cache, t, backend, n_ctx, T_enc, width, layers, 1, type)) return false;
    const size_t bytes = ggml_nbytes(cache.self_k) + ggml_nbytes(cache.self_v) + ggml_nbytes(cache.cross_k) +
                         ggml_nbytes(cache.cross_v);
    log_msg(TRANSCRIBE_LOG_INFO,
            "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)", t.tag,
            static_cast<double>(bytes) / 1048576.0, ggml_type_name(type), n_ctx, layers, T_enc, layers);
    return true;
}

bool kv_cache_init_batched(KvCache & cache, const Texts & t, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc,
                           int32_t width, int32_t layers, int32_t batch, ggml_type type) {
    // A batch of 1 or less takes the single path, which checks the type under the single-utterance
    // flag and logs the size.
    if (batch <= 1) {
        const bool ok = kv_cache_init(cache, t, backend, n_ctx, T_enc, width, layers, type);
        cache.batch = 1;
        return ok;
    }
    if (!kit::flat_cache_type_ok(type, t.tag, t.kv_bad_type, true)) return false;
    return make(cache, t, backend, n_ctx, T_enc, width, layers, batch, type);
}

}  // namespace transcribe::encdec
