// Key readers that name the family in their messages (`tag`); every failure
// is logged at error level and reported as TRANSCRIBE_STATUS_GGUF_LOAD_ERROR.
#pragma once

#include <cstdint>
#include <vector>

#include "gguf.h"
#include "transcribe.h"

namespace transcribe::tagged_keys {

// Logs the formatted message at error level; returns
// TRANSCRIBE_STATUS_GGUF_LOAD_ERROR.
transcribe_status fail(const char * fmt, ...) __attribute__((format(printf, 1, 2)));

// A required UINT32 key into a signed field, unchanged (a stored value of
// 2^31 or more reads as negative and fails the family's checks).
transcribe_status required_i32(const gguf_context * ctx, const char * tag, const char * key, int32_t & out);

// Optional keys: absent gives `def`; a key of another type is an error.
transcribe_status optional_u32(const gguf_context * ctx, const char * tag, const char * key, int32_t def,
                               int32_t & out);
transcribe_status optional_f32(const gguf_context * ctx, const char * tag, const char * key, float def, float & out);

// A required UINT32 or INT32 array, copied as 32-bit values without conversion.
transcribe_status required_i32_array(const gguf_context * ctx, const char * tag, const char * key,
                                     std::vector<int32_t> & out);

}  // namespace transcribe::tagged_keys
