// The diarize operations of the stand-alone speaker-activity model.
#pragma once

#include "core/model.h"

namespace transcribe::sortformer {

// The extension record "SFDR" (24 bytes at least): preset at byte 16.
constexpr uint64_t kSfdrMinSize = 24;

int32_t diarize_max_speakers(const transcribe_model * model);
transcribe_status diarize_new_session(transcribe_model * model, transcribe_diarize_session ** out);
transcribe_status diarize_run_validate(const transcribe_diarize_params * params);
transcribe_status diarize_run(transcribe_diarize_session * session, const float * samples, int32_t n_samples,
                              const transcribe_diarize_params * params, SpeakerActivity & out);
bool accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind);

}  // namespace transcribe::sortformer
