// Steps the single and the batch run share (internal to the base).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "arch/encdec/encdec.h"
#include "core/stage_clock.h"

namespace transcribe::encdec {

constexpr size_t kMiB = 1024 * 1024;

using stage_clock::now_us;
void log_error(const char * fmt, ...);
void log_warn(const char * fmt, ...);

// Frees the session's compute context (and the encoder-output handle in it)
// and makes a new no-allocation one of `bytes`.
bool new_compute_ctx(Session & s, size_t bytes);
// Resets the scheduler and allocates the graph on it.
bool allocate(Session & s, ggml_cgraph * graph, const char * tag, int line);
bool compute(Session & s, ggml_cgraph * graph, int & status);

// The conformer blocks' flash key/value cast and the cache type of a
// session's kv_type.
blocks::KvCast kv_cast_of(int32_t kv_type);
ggml_type cache_type(int32_t kv_type);

// Multiply-adds of one decoder step of the model (the step rule's input).
int64_t step_macs(const Model & m);

// The smallest 1024 x 2^k not below `need`.
int32_t step_window(int32_t need);

// Mel frames -> encoder output [H, T] on the host. `single`: the single
// run's messages and dumps; otherwise the batch's quieter form.
transcribe_status encode(Session & s, Model & m, const float * mel, int32_t frames, bool single,
                         std::vector<float> & out, int32_t & T, int64_t & compute_us);

// Every prompt id must name a row of the token embedding.
transcribe_status check_prompt_ids(const Model & m, const std::vector<int32_t> & prompt);

// The text (strippable special tokens left out when asked, one leading blank
// dropped) and the raw text (prefix and every token) of decoded tokens.
void fill_result_texts(const Model & m, const std::vector<int32_t> & tokens, bool strip_specials,
                       const std::vector<int32_t> & raw_prefix, std::string & full, std::string & raw);

// The prompt pass's next token: the graph's arg-max, or the first maximum of
// the last logits row when the graph kept logits for dumps.
int32_t first_token(const DecoderGraph & pg, int32_t P);
void dump_decoder(const Texts & t, const DecoderGraph & pg);

}  // namespace transcribe::encdec
