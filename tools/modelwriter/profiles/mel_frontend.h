// The "stt.frontend.*" keys of the 16 kHz log-mel front ends that most
// families share (25 ms windows every 10 ms, 0 to 8 kHz); a family picks
// what differs. Keys are written in one fixed order, so every file that
// uses this writer lists them the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "modelwriter.h"

namespace modelwriter {

// The keys that open every family's "stt.frontend." keys: "type", the mel
// count and the sample rate (after each other in the order the family's files
// list them), "n_fft", "win_length", "hop_length", then "window" and
// "normalize" unless left empty (a family that writes them later).
struct FrontEndGeometry {
    std::string type = {};
    uint32_t mels = 0, sample_rate = 16000, n_fft = 0, win = 0, hop = 0;
    std::string window = {}, normalize = {};
    bool rate_first = false;  // "sample_rate" before "num_mels"
};

void write_frontend_geometry(GgufBuilder & b, const FrontEndGeometry & g);

// The same for a plan whose numbers are its `mels`, `sample_rate`, `n_fft`,
// `win` and `hop`; `g` gives the rest.
template <class Plan>
void write_plan_geometry(GgufBuilder & b, const Plan & p, FrontEndGeometry g) {
    g.mels = p.mels;
    g.sample_rate = p.sample_rate;
    g.n_fft = p.n_fft;
    g.win = p.win;
    g.hop = p.hop;
    write_frontend_geometry(b, g);
}

struct MelFrontEnd {
    uint32_t mels = 128;
    uint32_t n_fft = 400;
    const char * window = "hann_periodic";
    const char * normalize = "per_utterance";
    std::optional<float> global_log_mel_max = {};  // written after "normalize" when set
    float pre_emphasis = 0.0f;
    const char * pad_mode = "reflect";  // null: left out
    // When set, also "mel_norm" and "center" (true) after "pad_mode".
    const char * mel_norm = nullptr;
};

void write_mel_frontend_keys(GgufBuilder & b, const MelFrontEnd & m);

}  // namespace modelwriter
