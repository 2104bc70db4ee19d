// The front end's frame keys as the conformer families store them, read with
// the family's own key readers so that every message stays in its words.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "arch/kit/try.h"
#include "gguf.h"
#include "transcribe.h"

namespace transcribe::kit {

// Reads, in this order, stt.frontend.num_mels, sample_rate, n_fft,
// win_length and hop_length with `u32`, window and normalize with `str`,
// dither and pre_emphasis with `f32`; each reader is called as
// `reader(ctx, key, field)` and the first failing one's status is the answer.
template <typename HParams, typename U32, typename Str, typename F32>
transcribe_status read_frame_keys(const gguf_context * ctx, HParams & hp, U32 u32, Str str, F32 f32) {
    for (auto [key, out] : {std::pair{"stt.frontend.num_mels", &hp.num_mels},
                            std::pair{"stt.frontend.sample_rate", &hp.sample_rate},
                            std::pair{"stt.frontend.n_fft", &hp.n_fft},
                            std::pair{"stt.frontend.win_length", &hp.win_length},
                            std::pair{"stt.frontend.hop_length", &hp.hop_length}}) {
        TRANSCRIBE_TRY(u32(ctx, key, *out));
    }
    TRANSCRIBE_TRY(str(ctx, "stt.frontend.window", hp.window));
    TRANSCRIBE_TRY(str(ctx, "stt.frontend.normalize", hp.normalize));
    TRANSCRIBE_TRY(f32(ctx, "stt.frontend.dither", hp.dither));
    return f32(ctx, "stt.frontend.pre_emphasis", hp.pre_emphasis);
}

}  // namespace transcribe::kit
