// The family's run: session creation, the choice between long-form and
// one-shot transcription, the one-shot path, and the conversion of raw
// decoder tokens into the engine's timed tokens, words and segment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arch/parakeet/parakeet_model.h"

namespace transcribe::parakeet {

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out);
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params);
bool accepts_ext_kind(const transcribe_model * model, transcribe_ext_slot slot, uint32_t kind);

struct MultitalkerPass;

// One target speaker's pass (multi-speaker decoding) changes the features
// or the encoder's inputs when given.
transcribe_status run_one_shot_inner(ParakeetSession & s, const ParakeetModel & m, const float * samples,
                                     int64_t n_samples, const transcribe_run_params & params,
                                     const MultitalkerPass * pass = nullptr);

transcribe_status decode_and_populate(ParakeetSession & s, const ParakeetModel & m, const transcribe_run_params & params,
                                      const float * enc, int32_t n_frames, int32_t width, int32_t batch_index,
                                      const char * dump_name);

transcribe_status build_result_from_raw_tokens(ParakeetSession & s, const ParakeetModel & m,
                                               const transcribe_run_params & params);

// Keeps what the granularity asks for (AUTO means TOKEN) and records it.
void apply_granularity(transcribe_session & s, int32_t timestamps);

// Prompt id for a language (null or empty: automatic), or -1.
int32_t resolve_prompt_id(const ParakeetHParams & hp, const char * language);

// P x T x B one-hot prompt values (batch, then frame, then prompt index
// innermost); false for an id outside [0, P).
bool fill_prompt_one_hot(std::vector<float> & out, int32_t n_prompts, int32_t T, int32_t B,
                         const std::vector<int32_t> & ids);

// Specials of the tokenizer and locale-tag pieces such as "<xx-YY>".
bool is_strippable_special(const Tokenizer & tok, int32_t id);

struct EncoderBuild;

// Dumps the middle and the last block's outputs of an encoder build (when
// the graph kept them) as "enc.block.<i>.out", under the given stage names.
void dump_block_outputs(const EncoderBuild & b, const char * mid_stage, const char * last_stage);

// Half away from zero, as an integer millisecond.
int64_t round_ms(double v);

}  // namespace transcribe::parakeet
