// A family's readers of required keys, with its name bound for the messages:
//
//     constexpr auto u32 = kit::required_u32<k_name>;
//     TRANSCRIBE_TRY(u32(ctx, "stt.<family>.encoder.n_layers", hp.n_layers));
//
// Each logs the loader's message for a missing key or one of another type
// and answers TRANSCRIBE_STATUS_GGUF_LOAD_ERROR; `out` changes only on success.
#pragma once

#include <cstdint>
#include <string>

#include "arch/kit/try.h"
#include "gguf.h"
#include "loader/file_limits.h"
#include "loader/loader.h"
#include "loader/tagged_keys.h"
#include "transcribe.h"

namespace transcribe::kit {

// A UINT32 key into a signed field, unchanged (2^31 and more read as
// negative and fail the family's checks).
template <const char * const & Tag>
transcribe_status required_u32(const gguf_context * ctx, const std::string & key, int32_t & out) {
    return tagged_keys::required_i32(ctx, Tag, key.c_str(), out);
}

template <const char * const & Tag>
transcribe_status required_f32(const gguf_context * ctx, const std::string & key, float & out) {
    return read_required_f32_kv(ctx, key.c_str(), Tag, out);
}

template <const char * const & Tag>
transcribe_status required_str(const gguf_context * ctx, const std::string & key, std::string & out) {
    return read_required_string_kv(ctx, key.c_str(), Tag, out);
}

// A layer count: `key` read with the family's `u32` (called as
// `u32(ctx, key, out)`), then check_layer_count under `tag`; the first
// failing step's status.
template <typename U32>
transcribe_status read_layer_count(const gguf_context * ctx, const char * tag, const std::string & key, int32_t & out,
                                   U32 u32) {
    TRANSCRIBE_TRY(u32(ctx, key.c_str(), out));
    return check_layer_count(ctx, tag, key, out);
}

// The same three readers for a name given at run time, in the form
// read_frame_keys and its kin call them: `reader(ctx, key, field)`.
inline auto tagged_u32(const char * tag) {
    return [tag](const gguf_context * ctx, const std::string & key, int32_t & out) {
        return tagged_keys::required_i32(ctx, tag, key.c_str(), out);
    };
}

inline auto tagged_f32(const char * tag) {
    return [tag](const gguf_context * ctx, const std::string & key, float & out) {
        return read_required_f32_kv(ctx, key.c_str(), tag, out);
    };
}

inline auto tagged_str(const char * tag) {
    return [tag](const gguf_context * ctx, const std::string & key, std::string & out) {
        return read_required_string_kv(ctx, key.c_str(), tag, out);
    };
}

}  // namespace transcribe::kit
