/*
 * Readers for typed GGUF metadata that turn a missing or wrongly typed key into a logged message
 * carrying the caller's tag and one load-error status. Scalars go through the loader's own key
 * readers, while the array reader queries the gguf context directly and checks the kind and
 * element type before it touches the data. No state is kept between calls, so keys can be read in
 * any order.
 */
#include "loader/tagged_keys.h"

#include <cstdarg>

#include "core/log.h"
#include "loader/loader.h"

namespace transcribe::tagged_keys {

// The key reader's status is passed on as it is, and out is written only on success, so a failed
// read leaves the caller's field untouched.
transcribe_status required_i32(const gguf_context * ctx, const char * tag, const char * key, int32_t & out) {
    uint32_t v = 0;
    const transcribe_status st = read_required_u32_kv(ctx, key, tag, v);
    if (st == TRANSCRIBE_STATUS_OK) out = static_cast<int32_t>(v);
    return st;
}

transcribe_status optional_u32(const gguf_context * ctx, const char * tag, const char * key, int32_t def,
                               int32_t & out) {
    // Reading into a temporary keeps out unchanged when the key has the wrong type.
    uint32_t v = 0;
    switch (read_uint32_kv(ctx, key, v)) {
        case KV_ABSENT: out = def; return TRANSCRIBE_STATUS_OK;
        case KV_READ: out = static_cast<int32_t>(v); return TRANSCRIBE_STATUS_OK;
        case KV_WRONG_TYPE: break;
    }
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV %s has wrong type", tag, key);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status optional_f32(const gguf_context * ctx, const char * tag, const char * key, float def, float & out) {
    // Here the reader fills out directly, so only the absent case has to assign it.
    switch (read_float32_kv(ctx, key, out)) {
        case KV_ABSENT: out = def; return TRANSCRIBE_STATUS_OK;
        case KV_READ: return TRANSCRIBE_STATUS_OK;
        case KV_WRONG_TYPE: break;
    }
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV %s has wrong type", tag, key);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status required_i32_array(const gguf_context * ctx, const char * tag, const char * key,
                                     std::vector<int32_t> & out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: missing required KV %s", tag, key);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV %s is not an array", tag, key);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const gguf_type et = gguf_get_arr_type(ctx, id);
    // Both accepted element types are 32 bits wide, which is what makes the int32_t cast of the
    // raw data below valid; 64-bit or 8-bit elements would be read with the wrong stride.
    if (et != GGUF_TYPE_UINT32 && et != GGUF_TYPE_INT32) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: KV %s array element type is not u32/i32 (got %d)", tag, key,
                static_cast<int>(et));
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const size_t n = gguf_get_arr_n(ctx, id);
    const auto * data = static_cast<const int32_t *>(gguf_get_arr_data(ctx, id));
    out.assign(data, data + n);
    return TRANSCRIBE_STATUS_OK;
}

// Returning the status lets a caller log and leave in a single return statement.
transcribe_status fail(const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vmsg(TRANSCRIBE_LOG_ERROR, fmt, ap, 512);
    va_end(ap);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace transcribe::tagged_keys
