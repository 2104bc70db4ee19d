// The keys of the audio-language models' decoders, written the same way by
// every family that uses such a decoder: its geometry (layers, widths, heads
// and head size), the SiLU activation with its norm and rotary settings, its
// context, head tying and vocabulary size, and a Granite decoder's scale
// factors; each family adds the rest of its decoder keys.
#pragma once

#include <cstdint>
#include <string>

#include "modelwriter.h"
#include "profiles/qwen3_asr_decoder.h"

namespace modelwriter {

// Keys under `prefix`, e.g. "stt.qwen3_asr.decoder.".
void write_decoder_keys(GgufBuilder & b, const std::string & prefix, const TinyDecoder & spec);

// "hidden_act" "silu", "rms_norm_eps" and "rope_theta".
void write_silu_keys(GgufBuilder & b, const std::string & prefix, float rms_norm_eps, float rope_theta);

// The geometry keys, then the SiLU keys.
void write_silu_decoder_keys(GgufBuilder & b, const std::string & prefix, const TinyDecoder & spec, float rms_norm_eps,
                             float rope_theta);

// "max_position_embeddings", "tie_word_embeddings" and "vocab_size".
void write_decoder_context_keys(GgufBuilder & b, const std::string & prefix, uint32_t max_positions, bool tied,
                                uint32_t vocab);

// The four scale factors of a Granite decoder, from the plan's fields of the
// same names.
template <class Plan>
void write_granite_scale_keys(GgufBuilder & b, const std::string & prefix, const Plan & p) {
    b.f32(prefix + "embedding_multiplier", p.embedding_multiplier)
        .f32(prefix + "logits_scaling", p.logits_scaling)
        .f32(prefix + "attention_multiplier", p.attention_multiplier)
        .f32(prefix + "residual_multiplier", p.residual_multiplier);
}

}  // namespace modelwriter
