// The "stt.frontend.*" keys of the 16 kHz log-mel front ends that most
// families share (25 ms windows every 10 ms, 0 to 8 kHz); a family picks
// what differs. Keys are written in one fixed order, so every file that
// uses this writer lists them the same way.
#pragma once

#include <cstdint>
#include <optional>

#include "modelwriter.h"

namespace modelwriter {

struct MelFrontEnd {
    uint32_t mels = 128;
    uint32_t n_fft = 400;
    const char * window = "hann_periodic";
    const char * normalize = "per_utterance";
    std::optional<float> global_log_mel_max = {};  // written after "normalize" when set
    float pre_emphasis = 0.0f;
    // When set, also "mel_norm" and "center" (true) after "pad_mode".
    const char * mel_norm = nullptr;
};

void write_mel_frontend_keys(GgufBuilder & b, const MelFrontEnd & m);

}  // namespace modelwriter
