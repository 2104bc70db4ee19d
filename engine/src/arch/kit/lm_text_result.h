// The result of one utterance of a batch that the audio-language families
// deliver as plain text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "arch/kit/sample_time.h"
#include "core/model.h"
#include "transcribe.h"

namespace transcribe::kit {

// `raw` (the text as decoded) and `full` (the text the caller reads) into
// `r`, without timestamps, as one segment over the utterance's `n_samples`
// at `rate`; the result is marked delivered.
inline void plain_text_result(transcribe_session::ResultSet & r, std::string raw, std::string full, int64_t n_samples,
                              int32_t rate) {
    r.raw_text = std::move(raw);
    r.full_text = std::move(full);
    r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    r.has_result = true;
    transcribe_session::SegmentEntry seg;
    seg.text = r.full_text;
    seg.t1_ms = samples_ms(n_samples, rate);
    r.segments.push_back(seg);
}

}  // namespace transcribe::kit
