// The keys of the audio-language models' decoder, written the same way by
// every family that uses that decoder: its geometry (layers, widths, heads
// and head size), the SiLU activation with its norm and rotary settings, and
// its context, head tying and vocabulary size; each family adds the rest of
// its decoder keys.
#pragma once

#include <cstdint>
#include <string>

#include "modelwriter.h"
#include "profiles/qwen3_asr_decoder.h"

namespace modelwriter {

// Keys under `prefix`, e.g. "stt.qwen3_asr.decoder.".
void write_decoder_keys(GgufBuilder & b, const std::string & prefix, const TinyDecoder & spec);

// The geometry keys, then "hidden_act" "silu", "rms_norm_eps" and "rope_theta".
void write_silu_decoder_keys(GgufBuilder & b, const std::string & prefix, const TinyDecoder & spec, float rms_norm_eps,
                             float rope_theta);

// "max_position_embeddings", "tie_word_embeddings" and "vocab_size".
void write_decoder_context_keys(GgufBuilder & b, const std::string & prefix, uint32_t max_positions, bool tied,
                                uint32_t vocab);

}  // namespace modelwriter
