// The session state every audio-language family keeps, and the sizing rules
// of its decoder: context cap, output budget and cache lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio_lm/family.h"
#include "blocks/causal_lm.h"
#include "core/model.h"
#include "ggml.h"

namespace transcribe::audio_lm {

// Timing of the last decode, for the benchmarks and the profile lines.
struct DecodeStats {
    int32_t prompt_tokens = 0;      // rows of the prefill (all sequences of a batch)
    int64_t prefill_us = 0;         // context, graph, upload, compute and first-token read
    int64_t prefill_build_us = 0;   // cache, context, graph, allocation and uploads
    int64_t prefill_compute_us = 0;
    int64_t prefill_read_us = 0;    // logits read-back and arg-max
    int32_t steps = 0;              // step-graph evaluations
    int64_t step_setup_us = 0;      // building and allocating the step graph
    int64_t steps_us = 0;           // the step loop
    int64_t step_compute_us = 0;    // compute alone, summed over the steps (one-utterance decode)
    int64_t step_upload_us = 0;     // input uploads, summed
    int64_t step_read_us = 0;       // arg-max reads, summed
    std::vector<float> step_ms;     // per-step compute times, kept while profiling
};

struct Session : transcribe_session {
    ~Session() override;

    causal_lm::KvCache kv;        // one utterance
    causal_lm::KvCache kv_batch;  // one sequence per utterance of a batch run
    int32_t batch_n = 0;          // utterances and positions kv_batch was made for
    int32_t batch_n_ctx = 0;
    std::vector<float> mel;    // the last features, mel row by mel row
    std::vector<float> audio;  // the last audio embeddings, one row per audio token
    bool enc_flash = true;
    bool dec_flash = true;
    int32_t prefill_chunk = 2048;  // longest prefill graph; set when the session is made
    DecodeStats stats;
};

// Frees the session's compute context and makes a new metadata-only one of
// `mib` MiB; false when it cannot be made.
bool reset_compute_ctx(SessionCore & s, size_t mib);

// F32 when the session's key/value precision selector is 1, else F16.
ggml_type kv_type_of(const SessionCore & s);

// The decoder context of a run: the session's request when it lies in
// 1 .. max_positions - 1, else max_positions.
int32_t context_cap(int32_t requested, int32_t max_positions);

// Generated tokens allowed, the first included: twelve per second of audio
// (ms_per_token > 0; else one per audio token), at least `floor`, at most
// n_ctx - T, never negative. 0 audio tokens count as none.
int32_t output_budget(double ms_per_token, int32_t n_audio, int32_t n_ctx, int32_t T, int32_t floor = 256);

// The smallest power of two that is at least 1024 and at least `need`, then
// at most `cap`.
int32_t pow2_span(int64_t need, int32_t cap);

// The one-utterance cache length of a family's rule for `need` positions
// within a context of `cap` (0 when cap < 1).
int32_t cache_span(CacheSizing rule, int64_t need, int32_t cap);

// True when a test armed the fault at `point` (testing::fail_decode_at); the
// decoders then fail that step as they fail when memory runs out.
bool injected_fault(const char * point);

// Index of the largest value, the lowest among equals; 0 for fewer than two.
int32_t argmax(const float * v, int64_t n);

namespace testing {

// Makes the decoders fail at `point` ("prefill_ctx", "prefill_alloc",
// "step_ctx", "step_alloc", "kv_grow") until it is called with null.
void fail_decode_at(const char * point);

}  // namespace testing

}  // namespace transcribe::audio_lm
