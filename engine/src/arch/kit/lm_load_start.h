// The first load steps the audio-language families take alike: the
// capabilities each of them fixes, then the model header and the family's
// own keys.
#pragma once

#include <cstdint>

#include "arch/kit/header_keys.h"
#include "loader/loader.h"
#include "transcribe.h"

namespace transcribe::kit {

// A 16 kHz model with these timestamps and translation, reporting the feature
// bits `features` and bit 0x08 like every loaded model; the other
// capabilities stay as they are.
inline void set_lm_caps(transcribe_model & m, int32_t timestamps, bool translate, uint64_t features = 0) {
    m.caps.sample_rate = 16000;
    m.caps.max_timestamps = timestamps;
    m.caps.translate = translate;
    m.caps.features |= features | 0x08;
}

// The family's fixed capabilities (`invariants`), the model header
// (read_model_header), then the family's keys (`read_keys(gguf, m.hp)`). The
// first failing step's status.
template <class M, class ReadKeys>
transcribe_status read_header_and_keys(M & m, const Loader & loader, void (*invariants)(transcribe_model &),
                                       ReadKeys read_keys) {
    invariants(m);
    if (const transcribe_status st = read_model_header(loader, m)) return st;
    return read_keys(loader.gguf, m.hp);
}

}  // namespace transcribe::kit
