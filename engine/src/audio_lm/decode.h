// Greedy decoding of one utterance by an audio-language family: cache sizing,
// one prefill over the whole prompt (audio rows in place), the first token
// from the prefill logits, then one step graph, built and allocated once,
// evaluated per token until the end token, the output budget, the cache
// window or the repetition guard stops it.
//
// The family has already encoded the audio and built the prompt; it turns the
// returned ids into its result. Runs on the caller's thread; graph work uses
// the session's thread count through its scheduler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio_lm/decoder.h"
#include "audio_lm/family.h"
#include "audio_lm/session.h"
#include "backend/transcribe_backend.h"
#include "text/tokenizer.h"
#include "transcribe.h"

namespace transcribe::audio_lm {

// The decoder input of one utterance.
struct Utterance {
    std::vector<int32_t> prompt;    // placeholder ids where the audio rows go
    int32_t prefix = 0;             // prompt rows before the audio
    int32_t n_audio = 0;            // audio rows (the placeholders that follow the prefix)
    const float * audio = nullptr;  // n_audio rows of the decoder width
    // With keep-mask injection (GraphNames::keep_mask): the prompt row of each
    // audio row, in order, when the audio rows are not prefix .. prefix +
    // n_audio - 1 (text rows may lie between them). Empty: those rows.
    std::vector<int32_t> audio_rows;
    // Generated ids the cache and the first step window are sized for, when
    // the family grows its window (DecodeTexts::grow_window); 0: the budget.
    int32_t expected = 0;
};

struct Decoded {
    std::vector<int32_t> ids;  // generated ids, the first (from the prefill) included, a final end id kept
    bool truncated = false;    // budget or window reached before the end id (also set on repetition)
    bool repetition = false;   // the repetition guard stopped the decode
};

// Decodes with at most `budget` generated ids inside a context of `n_ctx`
// positions (the caller checked that the prompt fits). The cache holds the
// prompt and the budget (or the expected output, for a family that grows its
// window) by the family's sizing rule; it only grows across runs. Sets the
// session's truncated and repetition flags as the outcome says; a budget or
// window stop is logged (family.decode.truncated) and trims a repeating tail.
// Statuses: 0; 4 when a graph is refused; 7 for a cache, context or
// allocation failure; 8 for a failed computation (each with the family's
// message); 13 when the family polls the abort callback and it answers true.
transcribe_status decode_greedy(Session & s, const Family & family, const DecoderView & dec, const BackendPlan & plan,
                                const Utterance & u, int32_t n_ctx, int32_t budget, int32_t end_id, Decoded & out);

// Drops one final end id.
void drop_end(std::vector<int32_t> & ids, int32_t end_id);

// The text of generated ids: one final end id dropped (drop_end, so `ids`
// no longer holds it), the rest detokenized.
std::string decoded_text(const Tokenizer & tok, std::vector<int32_t> & ids, int32_t end_id);

// The session's one-segment result: full and raw text, no timestamps, one
// segment from 0 to the audio's length.
void set_text_result(transcribe_session & s, const std::string & full, const std::string & raw, int64_t n_samples,
                     int32_t sample_rate);

// The refusal of a prompt that leaves no room for the output: logs "<tag>
// run: input too long — ..." with the audio and prompt token counts, the
// context and what it would need, and returns INPUT_TOO_LONG.
transcribe_status no_room(const char * tag, int32_t n_audio, int32_t n_prompt, int32_t n_ctx, int32_t need);

// The engine status of an outcome: OUTPUT_REPETITION on repetition, else
// OUTPUT_TRUNCATED when truncated, else OK.
transcribe_status outcome_status(bool truncated, bool repetition);

}  // namespace transcribe::audio_lm
