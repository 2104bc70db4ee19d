// Load steps that several audio-language families take alike, in the order
// audio_lm/model.h lists them: the mel front end made from the keys and the
// stored tables.
#pragma once

#include <utility>

#include "audio_lm/model.h"
#include "frontend/mel_frontend.h"
#include "loader/loader.h"
#include "loader/model_load.h"
#include "transcribe.h"

namespace transcribe::kit {

// The stored filterbank and window read into `mc` (audio_lm::read_mel_tables),
// the configuration checked so that one the front end cannot run is refused
// here rather than at every run (model_load::check_mel_config), then the
// model's front end made from it. The first failing step's status; the front
// end stays unset on a failure.
template <class M>
transcribe_status take_checked_mel(M & m, const Loader & loader, const char * tag, MelConfig mc) {
    if (const transcribe_status st = audio_lm::read_mel_tables(loader, tag, mc)) return st;
    if (const transcribe_status st = model_load::check_mel_config(mc, tag)) return st;
    m.mel.emplace(std::move(mc));
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::kit
