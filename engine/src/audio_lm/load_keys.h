// The small key readers the audio-language families' loaders share. `tag` is
// the family's name in messages; every failure is logged at error level.
#pragma once

#include <cstdint>
#include <string>

#include "gguf.h"
#include "transcribe.h"

namespace transcribe::audio_lm {

// Logs the formatted message at error level; returns
// TRANSCRIBE_STATUS_GGUF_LOAD_ERROR.
transcribe_status load_fail(const char * fmt, ...) __attribute__((format(printf, 1, 2)));

// A required unsigned key, stored as a signed size.
transcribe_status req_u32(const gguf_context * ctx, const char * tag, const std::string & key, int32_t & out);

// An optional unsigned key: absent leaves `out` as it is.
transcribe_status opt_u32(const gguf_context * ctx, const char * tag, const std::string & key, int32_t & out);

transcribe_status req_f32(const gguf_context * ctx, const char * tag, const std::string & key, float & out);
transcribe_status req_str(const gguf_context * ctx, const char * tag, const std::string & key, std::string & out);

}  // namespace transcribe::audio_lm
