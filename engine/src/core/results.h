// Result helpers shared by the architectures.
#pragma once

#include <string>
#include <vector>

#include "core/model.h"

namespace transcribe {

// Speaker activity (frames x speakers, row-major; > 0.5 is active) to speaker
// segments, appended to `out` grouped by speaker, each group in time order.
void probs_to_segments(const float * probs, int32_t frames, int32_t speakers, double ms_per_frame,
                       std::vector<SpeakerSegmentEntry> & out);

// Builds language-identification labels from codes, names and "alias=code"
// strings. Failures log as TRANSCRIBE_LOG_ERROR with `name` first, give
// TRANSCRIBE_STATUS_GGUF_LOAD_ERROR and leave `out` unchanged.
transcribe_status build_langid_labels(const std::vector<std::string> & codes, const std::vector<std::string> & names,
                                      const std::vector<std::string> & aliases, const char * name, LangidLabels & out);

// Fills a caller's speaker-segment record from `e`; null `e` (no such
// segment) leaves the record's body zeroed. INVALID_ARGUMENT without a
// record, BAD_STRUCT_SIZE when it is shorter than 32 bytes.
transcribe_status fill_speaker_segment(const SpeakerSegmentEntry * e, transcribe_speaker_segment * out);

}  // namespace transcribe
