/*
 * Compares 64-bit counts and sizes with fixed bounds and turns a failure into one log line and a
 * load error that the caller can pass on.
 */
#include "loader/file_limits.h"

#include "core/log.h"

namespace transcribe {

transcribe_status check_layer_count(const gguf_context * ctx, const char * name, const std::string & key,
                                    int64_t count) {
    const int64_t n_tensors = ctx ? gguf_get_n_tensors(ctx) : 0;
    // Both upper limits hold at once: with 10 tensors a count of 11 is refused although it is far
    // below 4096. A null context counts as 0 tensors, so only a count of 0 passes.
    if (count >= 0 && count <= n_tensors && count <= k_max_layer_count) return TRANSCRIBE_STATUS_OK;
    log_msg(TRANSCRIBE_LOG_ERROR,
            "%s: %s = %lld is not a usable layer count (the file holds %lld tensors; at most %lld layers): "
            "the model file is damaged",
            name, key.c_str(), static_cast<long long>(count), static_cast<long long>(n_tensors),
            static_cast<long long>(k_max_layer_count));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status checked_size(const char * name, const char * what, int64_t value, int32_t & out) {
    // The range is tested before the cast, so 2147483648 is refused instead of wrapping to a
    // negative size.
    if (value >= 0 && value <= INT32_MAX) {
        out = static_cast<int32_t>(value);
        return TRANSCRIBE_STATUS_OK;
    }
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: %s = %lld is out of range: the model file is damaged", name, what,
            static_cast<long long>(value));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace transcribe
