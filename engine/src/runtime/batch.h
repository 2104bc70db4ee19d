// Batch runners, packing and mask helpers for batched encoder inputs, and the
// lock-step greedy decode loop of encoder-decoder models.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/model.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe {

// Runs one utterance at a time: for each item the abort callback is polled
// (abort: ABORTED), the session's result, flags and timings are cleared, and run_one runs (a null input or fewer than 1
// sample gets INVALID_ARGUMENT without running).
// Each item leaves one ResultSet in session.results, in input order. The
// session's output_truncated flag ends up true when any item gave 18 or 19.
transcribe_status run_batch_serial(transcribe_session & session, const float * const * pcm, const int32_t * n_samples,
                                   int32_t n,
                                   const std::function<transcribe_status(const float *, int32_t)> & run_one);

// Decodes items whose features one batched encoder pass produced: item i's
// features start at base + i * stride. The feature and encoder times of each
// item's ResultSet are the totals divided by max(n, 1).
transcribe_status decode_batch_slices(transcribe_session & session, int32_t n, const float * base, size_t stride,
                                      int64_t encode_us_total, int64_t mel_us_total,
                                      const std::function<transcribe_status(int32_t, const float *)> & decode_one);

// B x channels x t_max zeros with item b's rows (channels rows of lens[b]
// values each) copied in at (b * channels + c) * t_max.
void pack_pad_channel_major(std::vector<float> & out, const std::vector<std::vector<float>> & feats,
                            const std::vector<int32_t> & lens, int32_t channels, int32_t t_max);

// b x t masks uploaded in one piece (a null tensor is ignored): key padding
// 0 / -1e30, valid frames 1 / 0; row i is "valid" for columns j < lens[i].
void fill_keypad_mask(ggml_tensor * tensor, const std::vector<int32_t> & lens, int32_t t, int32_t b);
void fill_valid_frame_mask(ggml_tensor * tensor, const std::vector<int32_t> & lens, int32_t t, int32_t b);

// The tensors of one decode step, filled by a family's step builder.
struct EncDecStepIO {
    ggml_tensor * tokens = nullptr;        // int32, one per item
    ggml_tensor * positions = nullptr;     // int32, one per item
    ggml_tensor * positions_i64 = nullptr; // int64, one per item (cache row indices)
    ggml_tensor * kq_mask = nullptr;       // float16, batch x capacity; 0 visible, -inf hidden
    ggml_tensor * next_tokens = nullptr;   // int32, one per item: greedy next token
    ggml_cgraph * graph = nullptr;         // the step graph for the current capacity
};

// Stop reasons of run_batched_encdec_step_loop, one byte per item.
enum : uint8_t { ENCDEC_STOP_END = 0, ENCDEC_STOP_BUDGET = 1, ENCDEC_STOP_REPETITION = 2 };

// Lock-step greedy decoding of `batch` items sharing one prompt and position
// counter. build_step(capacity, io) builds the step graph for a capacity (it
// is called again, with a doubled capacity, when the position reaches it).
// Each active item's tokens are appended to out_tokens[i] (at most
// max_new_tokens, the first from the last prompt step).
transcribe_status run_batched_encdec_step_loop(
    transcribe_session & session, ggml_backend_sched_t sched,
    const std::function<transcribe_status(int32_t, EncDecStepIO &)> & build_step, const std::vector<int32_t> & prompt,
    int32_t n_prompt, int32_t initial_capacity, int32_t max_new_tokens, int32_t max_positions, int32_t end_token,
    int32_t batch, const std::vector<uint8_t> & active, std::vector<std::vector<int32_t>> & out_tokens,
    int32_t * n_steps_out, std::vector<uint8_t> * stop_reasons);

}  // namespace transcribe
