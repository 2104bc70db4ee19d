#include "audio_lm/load_keys.h"

#include <cstdarg>
#include <cstdio>

#include "core/log.h"
#include "loader/loader.h"

namespace transcribe::audio_lm {

transcribe_status load_fail(const char * fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", buf);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

transcribe_status req_u32(const gguf_context * ctx, const char * tag, const std::string & key, int32_t & out) {
    uint32_t v = 0;
    const transcribe_status st = read_required_u32_kv(ctx, key.c_str(), tag, v);
    if (st == TRANSCRIBE_STATUS_OK) out = static_cast<int32_t>(v);
    return st;
}

transcribe_status opt_u32(const gguf_context * ctx, const char * tag, const std::string & key, int32_t & out) {
    uint32_t v = 0;
    switch (read_uint32_kv(ctx, key.c_str(), v)) {
        case KV_ABSENT: return TRANSCRIBE_STATUS_OK;
        case KV_READ: out = static_cast<int32_t>(v); return TRANSCRIBE_STATUS_OK;
        case KV_WRONG_TYPE: break;
    }
    return load_fail("%s: \"%s\" has wrong type", tag, key.c_str());
}

transcribe_status req_f32(const gguf_context * ctx, const char * tag, const std::string & key, float & out) {
    return read_required_f32_kv(ctx, key.c_str(), tag, out);
}

transcribe_status req_str(const gguf_context * ctx, const char * tag, const std::string & key, std::string & out) {
    return read_required_string_kv(ctx, key.c_str(), tag, out);
}

}  // namespace transcribe::audio_lm
