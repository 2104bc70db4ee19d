// Multi-speaker decoding: the embedded diarizer finds who speaks when, the
// recogniser transcribes the input once per active speaker with that speaker
// as its target, and the per-speaker transcripts are merged into one result
// whose segments carry speaker numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/parakeet_model.h"

namespace transcribe::parakeet {

// ln(2^-24), the log-mel value of silence (bits 0xC1851581).
extern const float kLogZero;

// How one target speaker's one-shot pass changes the features and the
// encoder inputs.
struct MultitalkerPass {
    bool kernel_mode = true;  // speaker kernels steer the encoder; false: "masked" features
    float threshold = 0.5f;
    float fill = kLogZero;
    std::vector<float> spk_mask;  // per diarizer frame: the target's activity
    std::vector<float> bg_mask;   // per diarizer frame: 1 where another active speaker speaks
    std::vector<int32_t> keep;    // kernel mode: diarizer frames the encoder keeps
};

// One target speaker's transcript; times in ms of the whole input.
struct SpeakerDecode {
    int32_t speaker = 0;  // diarizer output, from 0
    std::vector<transcribe_session::TokenEntry> tokens;
    std::vector<transcribe_session::WordEntry> words;
    std::vector<transcribe_session::SegmentEntry> segments;
    std::string full_text;
    std::string raw_text;
};

// The run with diarization on for a model that embeds a diarizer; on
// success the session holds the merged result.
transcribe_status run_multitalker(ParakeetSession & s, const ParakeetModel & m, const float * samples,
                                  int64_t n_samples, const transcribe_run_params & params);

// The default per-speaker passes: cache-aware chunks, each encoded and
// decoded for every listed speaker active around it, with per-speaker
// caches and decoder state. Appends one SpeakerDecode per speaker that
// produced tokens and adds to the three time accumulators (microseconds).
transcribe_status run_streaming_passes(ParakeetSession & s, const ParakeetModel & m, const float * samples,
                                       int64_t n_samples, const transcribe_run_params & params, const float * probs,
                                       int32_t Q, int32_t S, const std::vector<int32_t> & speakers, bool kernel_mode,
                                       std::vector<SpeakerDecode> & out, int64_t & mel_us, int64_t & encode_us,
                                       int64_t & result_us);

// ---- pieces of the one-shot pass

// Masked mode: zeros become the fill value; values of mel frames whose
// diarizer frame (frame / subsampling) is not active become 0.
void mask_features_for_pass(const MultitalkerPass & pass, std::vector<float> & features, int32_t n_mels,
                            int32_t n_frames, int32_t subsampling_factor);

// Kernel mode: the pass's kept frames that exist among the encoder frames
// of n_mel_frames mel frames.
std::vector<int32_t> kept_encoder_frames(const MultitalkerPass & pass, const ParakeetHParams & hp, int32_t n_mel_frames);

// A vector of n_frames values preset to `preset` takes the mask aligned to
// its end, then is gathered at `kept` (all frames when empty).
std::vector<float> pass_mask_values(const std::vector<float> & mask, int32_t n_frames, float preset,
                                    const std::vector<int32_t> & kept);

// Kernel mode: uploads the kept frames and the gathered speaker and
// background masks of a built encoder graph.
void fill_pass_inputs(const MultitalkerPass & pass, const std::vector<int32_t> & kept, const EncoderBuild & b);

// Kernel mode: the diarizer frames a speaker's offline pass keeps: chunks of
// g frames in which the speaker (column of S) is active or which follow such
// a chunk; the last chunk reaches Q inclusive. Empty when g < 1.
std::vector<int32_t> kept_frames(const float * probs, int32_t Q, int32_t S, int32_t speaker, int32_t g);

// ---- merging

// Kernel mode: times of the gathered time line back on the whole input's,
// with Z ms per diarizer frame and the kept frames.
void map_kept_times(SpeakerDecode & d, int32_t Z, const std::vector<int32_t> & keep);

// Replaces the session's result with every speaker's segments ordered by
// start time (stably: equal starts keep speaker order), re-indexed, with
// speaker numbers from 1 and texts joined by single spaces.
void merge_speaker_decodes(transcribe_session & s, const std::vector<SpeakerDecode> & decodes);

}  // namespace transcribe::parakeet
