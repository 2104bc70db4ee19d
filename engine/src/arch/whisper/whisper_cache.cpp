// Device-side buffers of a session: the encoder output of the current
// window and the decoder's key-value caches (single and batched layouts).
#include <string>

#include "arch/whisper/whisper.h"
#include "arch/kit/flat_cache.h"
#include "arch/kit/model_release.h"
#include "blocks/flat_kv.h"
#include "core/log.h"

namespace transcribe::whisper {

// Clears the pointer and both sizes along with the memory. The encoder run compares exactly these
// three before it reuses the buffer, so a freed object makes the next window allocate again.
void WhisperEncOut::free() {
    kit::free_tensors(ctx, buffer);
    tensor = nullptr;
    d = T = 0;
}

bool enc_out_init(WhisperEncOut & out, ggml_backend_t backend, int32_t d, int32_t T) {
    out.free();
    // The context holds only the description of one tensor, with 256 spare bytes. The last field
    // turns off data allocation, so the values live in the backend buffer made below.
    ggml_init_params ip = {ggml_tensor_overhead() + 256, nullptr, true};
    out.ctx = ggml_init(ip);
    if (!out.ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper enc_out: ggml_init failed");
        return false;
    }
    out.tensor = ggml_new_tensor_2d(out.ctx, GGML_TYPE_F32, d, T);
    ggml_set_name(out.tensor, "enc_out");
    out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, backend);
    if (!out.buffer) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper enc_out: buffer alloc failed");
        // Undone by hand here; d and T are still 0 from the free() above, so a failed object
        // cannot match a later window's size.
        ggml_free(out.ctx);
        out.ctx = nullptr;
        out.tensor = nullptr;
        return false;
    }
    out.d = d;
    out.T = T;
    return true;
}

void WhisperKvCache::free() {
    blocks::release_flat_kv(*this);
    batch = 1;
    n_past = n_past_2 = 0;
    T_enc = 0;
    cross_stride = 0;
    cross_ready = false;
}

bool kv_cache_init(WhisperKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T_enc, int32_t d,
                   int32_t n_layers, ggml_type type) {
    if (!kit::flat_cache_type_ok(type, "whisper", "whisper kv_cache: unsupported kv_type=%d (only F16/F32)", false)) {
        return false;
    }
    // Rounds up to a multiple of 256: 1500 gives 1536, and 1536 stays 1536. Each layer's cross
    // block is S positions long, so readers that view all S must mask those from T_enc on.
    const int32_t S = (T_enc + 255) & ~255;
    if (!kit::alloc_flat_cache(cache, backend, "whisper", {n_layers, d, n_ctx, S, 1}, type)) return false;
    cache.n_ctx = n_ctx;
    cache.batch = 1;
    cache.n_past = cache.n_past_2 = 0;
    cache.T_enc = T_enc;
    cache.cross_stride = S;
    cache.cross_ready = false;
    return true;
}

bool kv_cache_init_batched(WhisperKvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t T, int32_t d,
                           int32_t n_layers, int32_t batch, ggml_type type) {
    // A batch of one takes the single layout, whose cross stride is padded.
    if (batch <= 1) return kv_cache_init(cache, backend, n_ctx, T, d, n_layers, type);
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper kv_cache(batched): unsupported kv_type=%d", static_cast<int>(type));
        return false;
    }
    cache.free();
    // The first factor is widened so that the whole product is computed in 64 bits.
    if (!blocks::alloc_flat_kv(cache, backend, int64_t(d) * n_layers * n_ctx * batch,
                               int64_t(d) * n_layers * T * batch, type, "_b", "whisper kv_cache(batched)", false)) {
        return false;
    }
    cache.n_ctx = n_ctx;
    cache.batch = batch;
    cache.n_past = cache.n_past_2 = 0;
    cache.T_enc = T;
    // No padding here: the batched cross writer places sequences exactly T positions apart.
    cache.cross_stride = T;
    cache.cross_ready = false;
    return true;
}

}  // namespace transcribe::whisper
