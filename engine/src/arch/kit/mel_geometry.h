// Front-end configurations made from a family's hyper-parameters, which name
// the frame geometry alike (sample_rate, num_mels, n_fft, win_length,
// hop_length), the check every family makes of that geometry on load, and
// the front end made from a checked configuration.
#pragma once

#include <cstdint>
#include <utility>

#include "arch/kit/try.h"
#include "frontend/mel_frontend.h"
#include "loader/model_load.h"
#include "loader/tagged_keys.h"
#include "transcribe.h"

namespace transcribe::kit {

// The front end's defaults with the stored frame geometry; the family sets
// the rest.
template <typename HParams>
MelConfig mel_geometry(const HParams & hp) {
    MelConfig c;
    c.sample_rate = hp.sample_rate;
    c.num_mels = hp.num_mels;
    c.n_fft = hp.n_fft;
    c.win_length = hp.win_length;
    c.hop_length = hp.hop_length;
    return c;
}

// The stored geometry over the whole band (0 Hz to half the sample rate),
// without pre-emphasis, with the stored pad_mode, window and normalize.
template <typename HParams>
MelConfig full_band_mel_config(const HParams & hp) {
    MelConfig c = mel_geometry(hp);
    c.pre_emphasis = 0.0f;
    c.f_min = 0.0f;
    c.f_max = static_cast<float>(hp.sample_rate) * 0.5f;
    c.pad_mode = hp.pad_mode;
    c.window = hp.window;
    c.normalize = hp.normalize;
    return c;
}

// Each frame reads win_length samples at its hop: a longer hop leaves the
// audio between frames unheard. Such a file is refused with
// "<tag>: hop_length (H) is more than win_length (W)" logged at error level
// and TRANSCRIBE_STATUS_GGUF_LOAD_ERROR.
inline transcribe_status check_hop_within_window(const char * tag, int32_t hop_length, int32_t win_length) {
    if (hop_length <= win_length) return TRANSCRIBE_STATUS_OK;
    return tagged_keys::fail("%s: hop_length (%d) is more than win_length (%d)", tag, hop_length, win_length);
}

// A configuration the front end cannot run is refused here rather than at
// every run (model_load::check_mel_config), then one whose hop is longer
// than its window; the model's front end (`m.mel`) is made from it only when
// both pass. The first failing check's status.
template <class M>
transcribe_status take_framed_mel(M & m, const char * tag, MelConfig mc) {
    TRANSCRIBE_TRY(model_load::check_mel_config(mc, tag));
    TRANSCRIBE_TRY(check_hop_within_window(tag, mc.hop_length, mc.win_length));
    m.mel.emplace(std::move(mc));
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::kit
