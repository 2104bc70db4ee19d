// The log-mel front end's keys ("stt.frontend.*") as the families store them,
// and the front end's configuration made from what was read. The families'
// hyper-parameters derive from the structs below, which name these values
// once (num_mels, sample_rate, n_fft, ...).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "arch/kit/frame_keys.h"
#include "arch/kit/keys.h"
#include "arch/kit/mel_geometry.h"
#include "arch/kit/try.h"
#include "audio_lm/load_keys.h"
#include "frontend/mel_frontend.h"
#include "gguf.h"
#include "loader/loader.h"
#include "transcribe.h"

namespace transcribe::kit {

// The values read_mel_keys fills: the frame keys, then the band and the
// padding.
struct MelKeys : FrameKeys {
    float f_min = 0.0f;
    float f_max = 0.0f;
    std::string pad_mode = "reflect";
};

// With the filterbank keys read_mel_norm_keys fills.
struct MelFilterKeys : MelKeys {
    std::string mel_norm;
    bool center = true;
};

// With the optional window keys of the whisper-style encoders, which read
// them through read_windowed_mel_keys.
struct MelWindowKeys : MelFilterKeys {
    int32_t chunk_length = 0;
    int32_t n_samples = 0;  // samples per encoder window; 0: 30 s
    int32_t nb_max_frames = 0;
};

// Reads, in this order, the required type (into `type`), the frame keys
// (read_frame_keys: num_mels, sample_rate, n_fft, win_length, hop_length,
// window, normalize, dither, pre_emphasis), f_min and f_max, then the
// optional pad_mode (absent: "reflect"). `tag` names the family in messages;
// the answer is the first failing key's status.
inline transcribe_status read_mel_keys(const gguf_context * ctx, const char * tag, std::string & type, MelKeys & hp) {
    const std::string f = "stt.frontend.";
    TRANSCRIBE_TRY(audio_lm::req_str(ctx, tag, f + "type", type));
    TRANSCRIBE_TRY(read_frame_keys(ctx, hp, tagged_u32(tag), tagged_str(tag), tagged_f32(tag)));
    TRANSCRIBE_TRY(audio_lm::req_f32(ctx, tag, f + "f_min", hp.f_min));
    TRANSCRIBE_TRY(audio_lm::req_f32(ctx, tag, f + "f_max", hp.f_max));
    return read_optional_string_kv(ctx, (f + "pad_mode").c_str(), tag, "reflect", hp.pad_mode);
}

// The optional filterbank keys that follow: mel_norm (absent:
// `mel_norm_default`), then center (absent: true).
inline transcribe_status read_mel_norm_keys(const gguf_context * ctx, const char * tag, const char * mel_norm_default,
                                            MelFilterKeys & hp) {
    const std::string f = "stt.frontend.";
    TRANSCRIBE_TRY(read_optional_string_kv(ctx, (f + "mel_norm").c_str(), tag, mel_norm_default, hp.mel_norm));
    return read_optional_bool_kv(ctx, (f + "center").c_str(), tag, true, hp.center);
}

// read_mel_keys, read_mel_norm_keys (mel_norm absent: "slaney"), then the
// optional chunk_length, n_samples and nb_max_frames (absent: left as they
// are).
inline transcribe_status read_windowed_mel_keys(const gguf_context * ctx, const char * tag, std::string & type,
                                                MelWindowKeys & hp) {
    const std::string f = "stt.frontend.";
    TRANSCRIBE_TRY(read_mel_keys(ctx, tag, type, hp));
    TRANSCRIBE_TRY(read_mel_norm_keys(ctx, tag, "slaney", hp));
    for (auto [key, out] : {std::pair{"chunk_length", &hp.chunk_length}, std::pair{"n_samples", &hp.n_samples},
                            std::pair{"nb_max_frames", &hp.nb_max_frames}}) {
        TRANSCRIBE_TRY(audio_lm::opt_u32(ctx, tag, f + key, *out));
    }
    return TRANSCRIBE_STATUS_OK;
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
