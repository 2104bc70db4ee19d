// Reading the WAV recordings that reach the speech model: 16 kHz mono
// 16-bit PCM only, in memory, nothing converted.
#pragma once

#include <string_view>
#include <vector>

#include "platform/result.h"

namespace engine {

// The samples of a 16 kHz mono 16-bit PCM WAV as floats in [-1, 1). Refuses,
// with a reason that names what is wrong, anything that is no RIFF/WAVE
// file, lacks its format or data chunk, is cut short, holds no samples, or
// has another sample format, channel count, sample size or rate.
platform::Result<std::vector<float>> read_wav(std::string_view bytes);

}  // namespace engine
