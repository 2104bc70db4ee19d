// A transcript delivered as plain text: the whole of it one segment over the
// utterance, without timestamps.
#pragma once

#include <cstdint>
#include <string>

#include "core/model.h"
#include "transcribe.h"

namespace transcribe::audio_lm {

// `text` as the transcript of `r` (a session or one result of a batch), with
// no timestamps, and one segment of it from 0 to `end_ms` added after the
// segments `r` holds.
template <class R>
void add_whole_text(R & r, const std::string & text, int64_t end_ms) {
    r.full_text = text;
    r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    transcribe_session::SegmentEntry seg;
    seg.text = text;
    seg.t1_ms = end_ms;
    r.segments.push_back(seg);
}

}  // namespace transcribe::audio_lm
