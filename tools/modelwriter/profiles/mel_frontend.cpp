/*
 * Turns a front-end description into "stt.frontend." keys, with the shared geometry first and the
 * log-mel extras after it.
 */
#include "profiles/mel_frontend.h"

#include <string>

namespace modelwriter {

void write_frontend_geometry(GgufBuilder & b, const FrontEndGeometry & g) {
    const std::string f = "stt.frontend.";
    b.str(f + "type", g.type);
    if (g.rate_first) {
        b.u32(f + "sample_rate", g.sample_rate).u32(f + "num_mels", g.mels);
    } else {
        b.u32(f + "num_mels", g.mels).u32(f + "sample_rate", g.sample_rate);
    }
    b.u32(f + "n_fft", g.n_fft).u32(f + "win_length", g.win).u32(f + "hop_length", g.hop);
    if (!g.window.empty()) b.str(f + "window", g.window);
    if (!g.normalize.empty()) b.str(f + "normalize", g.normalize);
}

void write_mel_frontend_keys(GgufBuilder & b, const MelFrontEnd & m) {
    const std::string f = "stt.frontend.";
    // The sample rate stays at the struct's 16000, so 400 and 160 samples are 25 ms and 10 ms.
    // window and normalize become std::string here and must not be null; an empty string leaves
    // the key out.
    write_frontend_geometry(b, {.type = "mel",
                                .mels = m.mels,
                                .n_fft = m.n_fft,
                                .win = 400,
                                .hop = 160,
                                .window = m.window,
                                .normalize = m.normalize});
    // This tests whether a value is present, not what it is, so a maximum of 0 is still written.
    if (m.global_log_mel_max) b.f32(f + "global_log_mel_max", *m.global_log_mel_max);
    b.f32(f + "dither", 0.0f)
        .f32(f + "pre_emphasis", m.pre_emphasis)
        .f32(f + "f_min", 0.0f)
        .f32(f + "f_max", 8000.0f);
    if (m.pad_mode) b.str(f + "pad_mode", m.pad_mode);
    if (m.mel_norm) b.str(f + "mel_norm", m.mel_norm).boolean(f + "center", true);
}

}  // namespace modelwriter
