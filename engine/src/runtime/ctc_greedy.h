// Greedy CTC decoding on the host: per-frame arg-max classes collapsed into
// tokens, and the session result built from them. One implementation for
// every family with a plain CTC head.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/model.h"

namespace transcribe {
class Tokenizer;
}

namespace transcribe::ctc {

// One emitted class. 12 bytes.
struct CtcToken {
    int32_t id = 0;            // class (token id)
    float probability = 0.0f;  // softmax probability of the class at its frame
    int32_t frame = 0;         // encoder frame where it was emitted
};
static_assert(sizeof(CtcToken) == 12, "CtcToken is three 4-byte fields");

// logits: T rows of V floats, row t at t * V. Empties `out`; nothing more for
// null logits, T < 1 or V < 1. Per frame the arg-max class (the first
// maximum wins); a class equal to the previous frame's is skipped, the blank
// is skipped, any other class is appended at its first frame with its
// softmax probability (differences in float, exponentials and their sum in
// double). The previous class is updated on every frame, so the same class
// after a blank starts a new token.
void greedy_collapse(const float * logits, int32_t T, int32_t V, int32_t blank_id, std::vector<CtcToken> & out);

// The bytes TAB, LF, CR and space count as white space: every run of them
// becomes one space, none is kept at either end. Other bytes (other control
// bytes, every byte from 0x80 up) are copied.
std::string collapse_whitespace(const std::string & text);

// Replaces the session's tokens, words, segments, text and raw text: one
// token entry per token (id, the decoded text of that id alone, its
// probability, times 0, no word); raw text = all ids decoded; text = raw
// text through collapse_whitespace; with at least one token one segment
// from 0 to max(duration_ms, 0) holding every token. The result-present
// flag is set and the timestamp kind is NONE also when there is no token.
void build_result(transcribe_session & session, const Tokenizer & tokenizer, const std::vector<CtcToken> & tokens,
                  int64_t duration_ms);

}  // namespace transcribe::ctc
