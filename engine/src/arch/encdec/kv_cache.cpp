// The decoder caches of the encoder-decoder families: one buffer of four flat
// tensors, cleared with one call.
#include <string>

#include "arch/encdec/encdec.h"
#include "blocks/flat_kv.h"
#include "core/log.h"

namespace transcribe::encdec {

void KvCache::free() {
    blocks::release_flat_kv(*this);
    n_ctx = n_past = n_past_2 = T_enc = 0;
    batch = 1;
    cross_ready = false;
}

namespace {

bool make(KvCache & c, const Texts & t, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t width,
          int32_t layers, int32_t batch, ggml_type type, bool quiet) {
    c.free();
    const int64_t self_n = int64_t(layers) * width * n_ctx * batch;
    const int64_t cross_n = int64_t(layers) * width * T_enc * batch;
    const std::string who = std::string(t.tag) + " kv_cache";
    if (!blocks::alloc_flat_kv(c, backend, self_n, cross_n, type, "", who.c_str(), quiet)) return false;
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
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(TRANSCRIBE_LOG_ERROR, t.kv_bad_type, static_cast<int>(type));
        return false;
    }
    if (!make(cache, t, backend, n_ctx, T_enc, width, layers, 1, type, false)) return false;
    const size_t bytes = ggml_nbytes(cache.self_k) + ggml_nbytes(cache.self_v) + ggml_nbytes(cache.cross_k) +
                         ggml_nbytes(cache.cross_v);
    log_msg(TRANSCRIBE_LOG_INFO,
            "%s kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)", t.tag,
            static_cast<double>(bytes) / 1048576.0, ggml_type_name(type), n_ctx, layers, T_enc, layers);
    return true;
}

bool kv_cache_init_batched(KvCache & cache, const Texts & t, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc,
                           int32_t width, int32_t layers, int32_t batch, ggml_type type) {
    if (batch <= 1) {
        const bool ok = kv_cache_init(cache, t, backend, n_ctx, T_enc, width, layers, type);
        cache.batch = 1;
        return ok;
    }
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type", t.tag);
        return false;
    }
    return make(cache, t, backend, n_ctx, T_enc, width, layers, batch, type, true);
}

}  // namespace transcribe::encdec
