// The decoder caches of the encoder-decoder families: one buffer of four flat
// tensors, cleared with one call.
#include "arch/encdec/encdec.h"
#include "core/log.h"

namespace transcribe::encdec {

void KvCache::free() {
    safe_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    self_k = self_v = cross_k = cross_v = nullptr;
    n_ctx = n_past = n_past_2 = T_enc = 0;
    batch = 1;
    cross_ready = false;
}

namespace {

bool make(KvCache & c, const Texts & t, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t width,
          int32_t layers, int32_t batch, ggml_type type, bool quiet) {
    c.free();
    ggml_init_params ip = {4 * ggml_tensor_overhead() + 256, nullptr, true};
    c.ctx = ggml_init(ip);
    if (!c.ctx) {
        if (!quiet) log_msg(TRANSCRIBE_LOG_ERROR, "%s kv_cache: ggml_init failed", t.tag);
        return false;
    }
    const int64_t self_n = int64_t(layers) * width * n_ctx * batch;
    const int64_t cross_n = int64_t(layers) * width * T_enc * batch;
    c.self_k = ggml_new_tensor_1d(c.ctx, type, self_n);
    c.self_v = ggml_new_tensor_1d(c.ctx, type, self_n);
    c.cross_k = ggml_new_tensor_1d(c.ctx, type, cross_n);
    c.cross_v = ggml_new_tensor_1d(c.ctx, type, cross_n);
    ggml_set_name(c.self_k, "kv_self_k");
    ggml_set_name(c.self_v, "kv_self_v");
    ggml_set_name(c.cross_k, "kv_cross_k");
    ggml_set_name(c.cross_v, "kv_cross_v");
    c.buffer = backend ? ggml_backend_alloc_ctx_tensors(c.ctx, backend) : nullptr;
    if (!c.buffer) {
        if (!quiet) log_msg(TRANSCRIBE_LOG_ERROR, "%s kv_cache: buffer alloc failed", t.tag);
        c.free();
        return false;
    }
    ggml_backend_buffer_clear(c.buffer, 0);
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
