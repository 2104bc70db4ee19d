// The keys of a transformer stack (an encoder or a decoder) as the
// moonshine-style families store them: "<prefix>n_layers" and its siblings.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "arch/kit/keys.h"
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
    TRANSCRIBE_TRY(read_layer_count(ctx, tag, key("n_layers"), *k.n_layers, tagged_u32(tag)));
    TRANSCRIBE_TRY(tagged_keys::required_i32(ctx, tag, key("d_model").c_str(), *k.d_model));
    TRANSCRIBE_TRY(tagged_keys::required_i32(ctx, tag, key("n_heads").c_str(), *k.n_heads));
    TRANSCRIBE_TRY(tagged_keys::optional_u32(ctx, tag, key("n_kv_heads").c_str(), *k.n_heads, *k.n_kv_heads));
    if (k.head_dim) TRANSCRIBE_TRY(tagged_keys::required_i32(ctx, tag, key("head_dim").c_str(), *k.head_dim));
    TRANSCRIBE_TRY(tagged_keys::required_i32(ctx, tag, key("ffn_dim").c_str(), *k.ffn_dim));
    return read_required_string_kv(ctx, key("activation").c_str(), tag, *k.activation);
}

// The decoder's head and token keys that follow the stacks, with the
// family's defaults for the two optional keys where the families differ:
// `Defaults::tie` for an absent tie_word_embeddings and `Defaults::rotary`
// for an absent partial_rotary_factor.
template <typename Defaults>
struct DecoderTokenKeys {
    int32_t max_position_embeddings = 0;
    int32_t vocab_size = 0;
    bool tie_word_embeddings = Defaults::tie;
    int32_t bos_token_id = -1;
    int32_t eos_token_id = -1;
    int32_t pad_token_id = -1;
    int32_t decoder_start_token_id = -1;
    float partial_rotary_factor = Defaults::rotary;
    float rope_theta = 10000.0f;
    bool attention_bias = false;
    int32_t pad_head_dim_to_multiple_of = 0;
};

// Reads, in this order, under `prefix` ("stt.<family>."): decoder.vocab_size,
// decoder.max_position_embeddings, the optional decoder.tie_word_embeddings,
// bos_token_id, eos_token_id, pad_token_id, decoder_start_token_id, then the
// optional partial_rotary_factor, rope_theta (absent: 10000),
// attention_bias (absent: false) and pad_head_dim_to_multiple_of (absent:
// 0); the first failing key's status.
template <typename Defaults>
transcribe_status read_decoder_token_keys(const gguf_context * ctx, const char * tag, const std::string & prefix,
                                          DecoderTokenKeys<Defaults> & k) {
    const auto key = [&](const char * leaf) { return prefix + leaf; };
    TRANSCRIBE_TRY(tagged_keys::required_i32(ctx, tag, key("decoder.vocab_size").c_str(), k.vocab_size));
    TRANSCRIBE_TRY(tagged_keys::required_i32(ctx, tag, key("decoder.max_position_embeddings").c_str(),
                                             k.max_position_embeddings));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, key("decoder.tie_word_embeddings").c_str(), tag, Defaults::tie,
                                         k.tie_word_embeddings));
    for (auto [leaf, out] : {std::pair{"bos_token_id", &k.bos_token_id}, std::pair{"eos_token_id", &k.eos_token_id},
                             std::pair{"pad_token_id", &k.pad_token_id},
                             std::pair{"decoder_start_token_id", &k.decoder_start_token_id}}) {
        TRANSCRIBE_TRY(tagged_keys::required_i32(ctx, tag, key(leaf).c_str(), *out));
    }
    TRANSCRIBE_TRY(tagged_keys::optional_f32(ctx, tag, key("partial_rotary_factor").c_str(), Defaults::rotary,
                                             k.partial_rotary_factor));
    TRANSCRIBE_TRY(tagged_keys::optional_f32(ctx, tag, key("rope_theta").c_str(), 10000.0f, k.rope_theta));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, key("attention_bias").c_str(), tag, false, k.attention_bias));
    return tagged_keys::optional_u32(ctx, tag, key("pad_head_dim_to_multiple_of").c_str(), 0,
                                     k.pad_head_dim_to_multiple_of);
}

}  // namespace transcribe::kit
