// The log-mel front end's keys ("stt.frontend.*") as the families store them,
// and the front end's configuration made from what was read. The readers are
// templates over the family's hyper-parameters, which name these values alike
// (num_mels, sample_rate, n_fft, ...).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "arch/kit/mel_geometry.h"
#include "audio_lm/load_keys.h"
#include "frontend/mel_frontend.h"
#include "gguf.h"
#include "loader/loader.h"
#include "transcribe.h"

namespace transcribe::kit {

// The values read_mel_keys fills, for a family that keeps them as stored.
struct MelKeys {
    int32_t num_mels = 0;
    int32_t sample_rate = 0;
    int32_t n_fft = 0;
    int32_t win_length = 0;
    int32_t hop_length = 0;
    std::string window;
    std::string normalize;
    float dither = 0.0f;  // type-checked only: the front end never dithers
    float pre_emphasis = 0.0f;
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode = "reflect";
};

// Reads, in this order, the required type (into `type`), num_mels,
// sample_rate, n_fft, win_length, hop_length, window, normalize, dither,
// pre_emphasis, f_min and f_max, then the optional pad_mode (absent:
// "reflect"). `tag` names the family in messages; the answer is the first
// failing key's status.
template <typename HParams>
transcribe_status read_mel_keys(const gguf_context * ctx, const char * tag, std::string & type, HParams & hp) {
    const std::string f = "stt.frontend.";
    transcribe_status st = audio_lm::req_str(ctx, tag, f + "type", type);
    if (st) return st;
    for (auto [key, out] : {std::pair{"num_mels", &hp.num_mels}, std::pair{"sample_rate", &hp.sample_rate},
                            std::pair{"n_fft", &hp.n_fft}, std::pair{"win_length", &hp.win_length},
                            std::pair{"hop_length", &hp.hop_length}}) {
        if ((st = audio_lm::req_u32(ctx, tag, f + key, *out))) return st;
    }
    if ((st = audio_lm::req_str(ctx, tag, f + "window", hp.window))) return st;
    if ((st = audio_lm::req_str(ctx, tag, f + "normalize", hp.normalize))) return st;
    for (auto [key, out] : {std::pair{"dither", &hp.dither}, std::pair{"pre_emphasis", &hp.pre_emphasis},
                            std::pair{"f_min", &hp.f_min}, std::pair{"f_max", &hp.f_max}}) {
        if ((st = audio_lm::req_f32(ctx, tag, f + key, *out))) return st;
    }
    return read_optional_string_kv(ctx, (f + "pad_mode").c_str(), tag, "reflect", hp.pad_mode);
}

// The optional filterbank keys that follow: mel_norm (absent:
// `mel_norm_default`), then center (absent: true).
template <typename HParams>
transcribe_status read_mel_norm_keys(const gguf_context * ctx, const char * tag, const char * mel_norm_default,
                                     HParams & hp) {
    const std::string f = "stt.frontend.";
    if (const transcribe_status st =
            read_optional_string_kv(ctx, (f + "mel_norm").c_str(), tag, mel_norm_default, hp.mel_norm)) {
        return st;
    }
    return read_optional_bool_kv(ctx, (f + "center").c_str(), tag, true, hp.center);
}

// The front end's defaults with the stored sample_rate, num_mels, n_fft,
// win_length, hop_length, pre_emphasis, f_min, f_max, pad_mode and
// normalize; and the stored window where the family keeps one (else the
// symmetric Hann stays).
template <typename HParams>
MelConfig mel_config(const HParams & hp) {
    MelConfig mc = mel_geometry(hp);
    mc.pre_emphasis = hp.pre_emphasis;
    mc.f_min = hp.f_min;
    mc.f_max = hp.f_max;
    mc.pad_mode = hp.pad_mode;
    if constexpr (requires { hp.window; }) mc.window = hp.window;
    mc.normalize = hp.normalize;
    return mc;
}

}  // namespace transcribe::kit
