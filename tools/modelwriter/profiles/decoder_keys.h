// The geometry keys of the audio-language models' decoder (layers, widths,
// heads and head size), written the same way by every family that uses
// that decoder; each family adds the rest of its decoder keys.
#pragma once

#include <string>

#include "modelwriter.h"
#include "profiles/qwen3_asr_decoder.h"

namespace modelwriter {

// Keys under `prefix`, e.g. "stt.qwen3_asr.decoder.".
void write_decoder_keys(GgufBuilder & b, const std::string & prefix, const TinyDecoder & spec);

}  // namespace modelwriter
