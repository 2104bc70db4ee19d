// Key-value cache of the causal language-model decoder: creation, growth,
// sizing, and the causal mask of a prefill chunk.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "blocks/causal_lm.h"
#include "backend/transcribe_backend.h"
#include "core/log.h"

namespace transcribe::causal_lm {


// A null `k` is what `kv_grow` takes as an empty cache. `n_ctx` and `n_seq` keep their old values.
void KvCache::free() {
    safe_buffer_free(buffer);
    if (ctx) ggml_free(ctx);
    buffer = nullptr;
    ctx = nullptr;
    k = v = nullptr;
    n_past = 0;
    n_aux = 0;
}

namespace {

// Fills `cache` only once everything has succeeded, so a failure leaves it untouched. It does not
// release what the cache held before; the caller must have freed that.
bool make_cache(KvCache & cache, ggml_backend_t backend, int32_t n_ctx, int64_t W, int32_t n_layers, int32_t n_seq,
                int type, const char * who) {
    if (type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: unsupported kv_type=%d", who, type);
        return false;
    }
    if (!backend || n_ctx <= 0 || W <= 0 || n_layers <= 0 || n_seq <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid geometry (n_ctx=%d W=%lld n_layers=%d n_seq=%d)", who, n_ctx, (long long) W,
            n_layers, n_seq);
        return false;
    }
    ggml_init_params ip = {2 * ggml_tensor_overhead() + 256, nullptr, true};
    ggml_context * ctx = ggml_init(ip);
    if (!ctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: ggml_init failed", who);
        return false;
    }
    // Counted in 64 bits: 4096 positions of width 1024 over 32 layers and 16 sequences are 2^31
    // elements, one more than an int32_t can hold.
    const int64_t n = (int64_t) n_ctx * W * n_layers * n_seq;
    ggml_tensor * k = ggml_new_tensor_1d(ctx, (ggml_type) type, n);
    ggml_tensor * v = ggml_new_tensor_1d(ctx, (ggml_type) type, n);
    ggml_set_name(k, n_seq > 1 ? "kv_self_k_batched" : "kv_self_k");
    ggml_set_name(v, n_seq > 1 ? "kv_self_v_batched" : "kv_self_v");
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    if (!buf) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: buffer alloc failed", who);
        // The context is not in `cache` yet, so it has to be freed here.
        ggml_free(ctx);
        return false;
    }
    ggml_backend_buffer_clear(buf, 0);
    cache.k = k;
    cache.v = v;
    cache.ctx = ctx;
    cache.buffer = buf;
    cache.n_ctx = n_ctx;
    cache.n_past = 0;
    cache.n_aux = 0;
    cache.n_seq = n_seq;
    return true;
}

}  // namespace

bool kv_init(KvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t w_a, int32_t w_b, int32_t n_layers,
             int type) {
    return make_cache(cache, backend, n_ctx, (int64_t) w_a * w_b, n_layers, 1, type, "causal_lm kv_init");
}

bool kv_init_batched(KvCache & cache, ggml_backend_t backend, int32_t n_ctx, int32_t w_a, int32_t w_b,
                     int32_t n_layers, int32_t n_seq, int type) {
    // A count of one, zero or less gives a plain single-sequence cache, the only kind `kv_grow`
    // accepts.
    if (n_seq <= 1) return kv_init(cache, backend, n_ctx, w_a, w_b, n_layers, type);
    return make_cache(cache, backend, n_ctx, (int64_t) w_a * w_b, n_layers, n_seq, type,
                      "causal_lm kv_init_batched");
}

// Builds a larger cache beside the old one, copies the filled positions and then swaps them. Both
// exist during the copy, so memory must hold the two at once. When it returns false, the old cache
// is still intact.
bool kv_grow(KvCache & cache, ggml_backend_t backend, int32_t new_n_ctx, int32_t w_a, int32_t w_b, int32_t n_layers) {
    if (!cache.k || cache.n_seq != 1 || new_n_ctx <= cache.n_ctx) return false;
    KvCache grown;
    if (!kv_init(grown, backend, new_n_ctx, w_a, w_b, n_layers, cache.k->type)) return false;
    const size_t row = ggml_row_size(cache.k->type, (int64_t) w_a * w_b);
    // Clamped to the positions the old cache really has, so the copy cannot read beyond a layer.
    const size_t keep = (size_t) std::max(0, std::min(cache.n_ctx, cache.n_past));
    std::vector<char> host(keep * row);
    if (keep > 0) {
        for (int32_t l = 0; l < n_layers; ++l) {
            for (auto [from, to] : {std::pair{cache.k, grown.k}, std::pair{cache.v, grown.v}}) {
                // Each layer starts at l * n_ctx rows, so a larger context moves every layer but
                // the first and one copy of the whole tensor would misplace them. Growing from
                // 1024 to 2048 moves layer 1 from row 1024 to row 2048.
                ggml_backend_tensor_get(from, host.data(), (size_t) l * cache.n_ctx * row, host.size());
                ggml_backend_tensor_set(to, host.data(), (size_t) l * new_n_ctx * row, host.size());
            }
        }
    }
    grown.n_past = cache.n_past;
    grown.n_aux = cache.n_aux;
    // The old buffers must go before the assignment overwrites the only pointers to them.
    cache.free();
    cache = grown;
    return true;
}

// Rounds up to 1024, 2048 or 4096, and beyond that to a multiple of 4096: a need of 5000 gives
// 8192. The cap wins even over the need, so with a cap of 3000 the result is 3000 and the caller
// has to compare it with what it needs.
int32_t pick_kv_cache_context(int32_t need, int32_t cap) {
    if (cap <= 0) return 0;
    int64_t n;
    if (need > 4096) {
        n = ((int64_t) need + 4095) / 4096 * 4096;
    } else if (need <= 1024) {
        n = 1024;
    } else if (need <= 2048) {
        n = 2048;
    } else {
        n = 4096;
    }
    return (int32_t) std::min<int64_t>(n, cap);
}

// Row i belongs to the token at position n_past + i, which sees itself and everything before it.
// With n_past = 2, T_chunk = 2 and max_n_kv = 5, row 0 opens columns 0 to 2 and row 1 columns 0 to
// 3; column 4 stays closed in both.
bool fill_prefill_chunk_mask(ggml_fp16_t * mask, int32_t max_n_kv, int32_t T_chunk, int32_t n_past) {
    if (!mask || max_n_kv <= 0 || T_chunk <= 0 || n_past < 0 || (int64_t) max_n_kv < (int64_t) T_chunk + n_past) {
        log_msg(TRANSCRIBE_LOG_ERROR, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", max_n_kv, T_chunk,
            n_past);
        return false;
    }
    // The mask is added to the scores before the softmax, so 0 leaves a score alone and minus
    // infinity gives it zero weight. Both are converted once, outside the loops.
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    for (int32_t i = 0; i < T_chunk; ++i) {
        ggml_fp16_t * row = mask + (size_t) i * max_n_kv;
        for (int32_t j = 0; j < max_n_kv; ++j) row[j] = j <= n_past + i ? zero : ninf;
    }
    return true;
}

}  // namespace transcribe::causal_lm
