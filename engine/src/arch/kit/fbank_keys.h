// The filterbank front end's keys ("stt.frontend.*") as the SAN-M families
// store them: the frame geometry, the filterbank style and the low frame
// rate stacking.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "arch/kit/frame_keys.h"
#include "arch/kit/keys.h"
#include "arch/kit/try.h"
#include "gguf.h"
#include "loader/loader.h"
#include "loader/tagged_keys.h"
#include "transcribe.h"

namespace transcribe::kit {

// The values read_fbank_keys fills; the families' hyper-parameters derive
// from it.
struct FbankKeys : FrameGeometryKeys {
    std::string fbank_style;
    float dither = 0.0f;
    bool upscale_samples = true;
    bool snip_edges = true;
    int32_t lfr_m = 0;
    int32_t lfr_n = 0;
};

// Reads, in this order, the required type (into `type`), the frame
// geometry (read_frame_geometry_keys: num_mels, sample_rate, n_fft,
// win_length, hop_length, window, normalize), fbank_style, dither, the
// optional upscale_samples and snip_edges (absent: true), lfr_m and lfr_n. `tag` names the family in messages; the answer is
// the first failing key's status.
inline transcribe_status read_fbank_keys(const gguf_context * ctx, const char * tag, std::string & type,
                                         FbankKeys & hp) {
    const std::string f = "stt.frontend.";
    const auto u32 = tagged_u32(tag);
    const auto str = tagged_str(tag);
    TRANSCRIBE_TRY(str(ctx, f + "type", type));
    TRANSCRIBE_TRY(read_frame_geometry_keys(ctx, hp, u32, str));
    TRANSCRIBE_TRY(str(ctx, f + "fbank_style", hp.fbank_style));
    TRANSCRIBE_TRY(tagged_f32(tag)(ctx, f + "dither", hp.dither));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, (f + "upscale_samples").c_str(), tag, true, hp.upscale_samples));
    TRANSCRIBE_TRY(read_optional_bool_kv(ctx, (f + "snip_edges").c_str(), tag, true, hp.snip_edges));
    TRANSCRIBE_TRY(u32(ctx, f + "lfr_m", hp.lfr_m));
    return u32(ctx, f + "lfr_n", hp.lfr_n);
}

}  // namespace transcribe::kit
