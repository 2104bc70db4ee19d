#include "profiles/mel_frontend.h"

#include <string>

namespace modelwriter {

void write_mel_frontend_keys(GgufBuilder & b, const MelFrontEnd & m) {
    const std::string f = "stt.frontend.";
    b.str(f + "type", "mel")
        .u32(f + "num_mels", m.mels)
        .u32(f + "sample_rate", 16000)
        .u32(f + "n_fft", m.n_fft)
        .u32(f + "win_length", 400)
        .u32(f + "hop_length", 160)
        .str(f + "window", m.window)
        .str(f + "normalize", m.normalize);
    if (m.global_log_mel_max) b.f32(f + "global_log_mel_max", *m.global_log_mel_max);
    b.f32(f + "dither", 0.0f)
        .f32(f + "pre_emphasis", m.pre_emphasis)
        .f32(f + "f_min", 0.0f)
        .f32(f + "f_max", 8000.0f)
        .str(f + "pad_mode", "reflect");
    if (m.mel_norm) b.str(f + "mel_norm", m.mel_norm).boolean(f + "center", true);
}

}  // namespace modelwriter
