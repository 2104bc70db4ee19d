// The decoder caches that keep their four tensors flat (blocks/flat_kv.h):
// the check of their type and their sizes, the same for every family that
// lays them out layer by layer, utterance by utterance.
#pragma once

#include <cstdint>
#include <string>

#include "blocks/flat_kv.h"
#include "core/log.h"
#include "ggml.h"

namespace transcribe::kit {

// `batch` utterances of `layers` layers, each `n_ctx` self-attention
// positions and `cross_len` encoder frames of `width` values.
struct FlatCacheSize {
    int32_t layers = 0;
    int32_t width = 0;
    int32_t n_ctx = 0;
    int32_t cross_len = 0;
    int32_t batch = 1;
};

// Whether a cache may hold `type` (F32 or F16 only). Any other type is
// logged: `bad_type` (a format of the type's number) for one utterance,
// "<tag> kv_cache(batched): unsupported kv_type" for a batch.
inline bool flat_cache_type_ok(ggml_type type, const char * tag, const char * bad_type, bool batched) {
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) return true;
    if (batched) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type", tag);
    } else {
        log_msg(TRANSCRIBE_LOG_ERROR, bad_type, static_cast<int>(type));
    }
    return false;
}

// Makes the cache's four tensors of `type` for `size` (named without a
// suffix); a failed context or buffer is logged as "<tag> kv_cache: ..." for
// one utterance only. The cache's own counters are the caller's.
template <class Cache>
bool alloc_flat_cache(Cache & c, ggml_backend_t backend, const char * tag, const FlatCacheSize & size,
                      ggml_type type) {
    const int64_t per_position = int64_t(size.layers) * size.width * size.batch;
    const std::string who = std::string(tag) + " kv_cache";
    return blocks::alloc_flat_kv(c, backend, per_position * size.n_ctx, per_position * size.cross_len, type, "",
                                 who.c_str(), size.batch > 1);
}

}  // namespace transcribe::kit
