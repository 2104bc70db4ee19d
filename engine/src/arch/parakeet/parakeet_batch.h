// Batch runs of the parakeet family: several independent utterances in one
// call, one captured result set per utterance in input order.
#pragma once

#include <cstdint>
#include <vector>

#include "arch/parakeet/parakeet_model.h"

namespace transcribe::parakeet {

// Slot `run_batch` of the operation table: OK when every item got a result
// set (an item's own failure is its set's status), INVALID_ARGUMENT for bad
// arguments, ABORTED on abort, or the status of a failure of the whole batch (nothing appended).
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params);

// One batched encoder pass over per-item features (n_mels rows of frames[i]
// values each), padded to max_frames, then per-item decoding.
transcribe_status run_batch_encode(ParakeetSession & s, const ParakeetModel & m,
                                   const std::vector<std::vector<float>> & features,
                                   const std::vector<int32_t> & frames, const std::vector<int64_t> & sample_counts,
                                   int32_t n_mels, int32_t max_frames, int64_t mel_us,
                                   const transcribe_run_params & params);

}  // namespace transcribe::parakeet
