// Long-form transcription: audio longer than one segment is scanned in large
// blocks by the voice-activity head, cut at pauses into segments of at most
// max_segment_seconds, each segment transcribed one-shot, and the results
// joined with their time offsets.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "arch/parakeet/parakeet_model.h"

namespace transcribe::parakeet::longform {

struct Params {
    int32_t sample_rate = 16000;
    double frame_seconds = 0.08;
    float speech_threshold = 0.5f;
    double min_speech_seconds = 0.1;
    double min_gap_seconds = 0.1;
    double max_segment_seconds = 30.0;
    double min_segment_seconds = 1.0;
    double min_pause_seconds = 0.2;
    double scan_block_seconds = 120.0;
    double tail_margin_min_seconds = 0.1;
    double tail_margin_seconds = 0.5;
    int32_t min_tail_samples = 320;
};

struct Segment {
    int64_t start = 0;
    int64_t length = 0;
};

// (start, end) in seconds, relative to the window they were found in.
using Span = std::pair<double, double>;

// Scans one block: (block start sample, block length, out regions in
// seconds from the block start) -> status.
using ScanFn = std::function<transcribe_status(int64_t, int64_t, std::vector<Span> &)>;

Params longform_params(const ParakeetHParams & hp);
bool fits_one_segment(int64_t n_samples, const Params & p);
std::vector<Span> speech_regions(const float * probs, int64_t n, const Params & p);
std::vector<Span> pauses_from_speech(std::vector<Span> regions, const Params & p, double window_seconds);
transcribe_status pause_segments(int64_t n_samples, const Params & p, const ScanFn & scan, std::vector<Segment> & out);

// Round half to even, as samples.
int64_t round_half_even(double v);

transcribe_status run_longform(ParakeetSession & s, const ParakeetModel & m, const float * samples, int64_t n_samples,
                               const transcribe_run_params & params);

}  // namespace transcribe::parakeet::longform
