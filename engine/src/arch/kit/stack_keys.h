// The keys of a transformer stack (an encoder or a decoder) as the
// moonshine-style families store them: "<prefix>n_layers" and its siblings.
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

// Where the stack's values go; no head_dim: the family has no such key.
struct StackKeys {
    int32_t * n_layers = nullptr;
    int32_t * d_model = nullptr;
    int32_t * n_heads = nullptr;
    int32_t * n_kv_heads = nullptr;  // optional; absent: n_heads
    int32_t * head_dim = nullptr;
    int32_t * ffn_dim = nullptr;
    std::string * activation = nullptr;
};

// Reads, in this order, n_layers (with the layer-count check), d_model,
// n_heads, n_kv_heads, head_dim, ffn_dim and activation under `prefix`
// ("stt.<family>.encoder."); the first failing key's status.
inline transcribe_status read_stack_keys(const gguf_context * ctx, const char * tag, const std::string & prefix,
                                         const StackKeys & k) {
    const auto key = [&](const char * leaf) { return prefix + leaf; };
    TRANSCRIBE_TRY(tagged_keys::required_i32(ctx, tag, key("n_layers").c_str(), *k.n_layers));
    TRANSCRIBE_TRY(check_layer_count(ctx, tag, key("n_layers"), *k.n_layers));
    TRANSCRIBE_TRY(tagged_keys::required_i32(ctx, tag, key("d_model").c_str(), *k.d_model));
    TRANSCRIBE_TRY(tagged_keys::required_i32(ctx, tag, key("n_heads").c_str(), *k.n_heads));
    TRANSCRIBE_TRY(tagged_keys::optional_u32(ctx, tag, key("n_kv_heads").c_str(), *k.n_heads, *k.n_kv_heads));
    if (k.head_dim) TRANSCRIBE_TRY(tagged_keys::required_i32(ctx, tag, key("head_dim").c_str(), *k.head_dim));
    TRANSCRIBE_TRY(tagged_keys::required_i32(ctx, tag, key("ffn_dim").c_str(), *k.ffn_dim));
    return read_required_string_kv(ctx, key("activation").c_str(), tag, *k.activation);
}

}  // namespace transcribe::kit
