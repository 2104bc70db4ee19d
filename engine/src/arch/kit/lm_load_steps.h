// Load steps that several audio-language families take alike, in the order
// audio_lm/model.h lists them: the mel front end made from the keys and the
// stored tables, and the packing that follows take_weights for the families
// whose encoder is made of audio_lm::EncoderBlock layers.
#pragma once

#include <utility>
#include <vector>

#include "arch/kit/mel_geometry.h"
#include "audio_lm/decoder.h"
#include "audio_lm/encoder_block.h"
#include "audio_lm/model.h"
#include "frontend/mel_frontend.h"
#include "loader/loader.h"
#include "loader/model_load.h"
#include "loader/pack_weights.h"
#include "transcribe.h"

namespace transcribe::kit {

// The stored filterbank and window read into `mc` (audio_lm::read_mel_tables),
// then take_framed_mel: the configuration checked (one the front end cannot
// run, or whose hop is longer than its window, is refused here rather than
// at every run) and the model's front end made from it. The first failing
// step's status; the front end stays unset on a failure.
template <class M>
transcribe_status take_checked_mel(M & m, const Loader & loader, const char * tag, MelConfig mc) {
    if (const transcribe_status st = audio_lm::read_mel_tables(loader, tag, mc)) return st;
    return take_framed_mel(m, tag, std::move(mc));
}

// After take_weights: the encoder blocks' matrices and `more` (the family's
// other audio-side matrices) packed for the weight products, which every use
// of them goes through (blocks::linear / blocks::matmul), then
// audio_lm::finish_decoder with `output` (null: the head is the token
// embedding). The first failing step's status.
template <class M>
transcribe_status pack_encoder_and_finish(M & m, std::vector<products::WeightToPack> more,
                                          const audio_lm::DecoderShape & shape, ggml_tensor * output,
                                          const char * tag) {
    if (const transcribe_status st =
            products::pack_weights(m.plan, audio_lm::encoder_products(m.w.enc, std::move(more)), tag, m.packed)) {
        return st;
    }
    return audio_lm::finish_decoder(m, shape, output, tag);
}

}  // namespace transcribe::kit
