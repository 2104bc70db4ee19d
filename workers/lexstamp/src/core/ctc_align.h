// CTC forced alignment: the single most likely way in which a CTC head's
// frame-by-frame outputs spell a known label sequence (Viterbi over the
// states blank, l0, blank, l1, …, blank), and the frames each label takes.
//
// Logits are T rows of V floats (row t at t × V); column v scores id v.
// Ties are strict: a move replaces the running best only when its score is
// strictly greater (stay, then advance, then skip), and the path ends on the
// final blank unless the last label scores strictly higher.
//
// Both forms are re-entrant. The word form's optimised path (switch
// BRENVOX_CTC_ALIGN_OPT = "1") computes its emission rows on short-lived
// threads (unless BRENVOX_CTC_ALIGN_SERIAL = "1") and gives the same results.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

using CtcSpan = std::pair<int32_t, int32_t>;  // {start frame, end frame}, end exclusive

// One span per label in label order, or empty when the input is refused
// (blank outside [0, V), null logits, T or V not positive, no labels, a
// label outside [0, V) or equal to the blank) or no alignment exists.
// Double precision.
std::vector<CtcSpan> ctc_forced_align_labels(const float * logits, int T, int V, const std::vector<int32_t> & labels,
                                             int blank);

struct CtcAlignedPiece {
    std::string piece;
    float start;
    float end;
};

struct CtcAlignedWord {
    std::string word;
    float start;
    float end;
    std::vector<CtcAlignedPiece> pieces;
};

// Word form: tokenises each word into characters of the vocabulary (entry i
// is the text of id i; "|" separates words when present), aligns in single
// precision and returns one entry per word in input order, times in seconds.
// Empty when the input is refused or no alignment exists.
std::vector<CtcAlignedWord> ctc_forced_align(const float * logits, int T, int V, const std::vector<std::string> & words,
                                             const std::vector<std::string> & vocabulary, int blank,
                                             float seconds_per_frame);

// Emission rows [begin, end) of the optimised word path: log-softmax of each
// row at the distinct ids, written to out (T × ids.size()).
void ctc_emission_rows(const float * logits, int V, const std::vector<int32_t> & ids, int begin, int end, float * out);
// Computes rows 0 … T−1 with ctc_emission_rows spread over threads.
void ctc_align_worker(const float * logits, int T, int V, const std::vector<int32_t> & ids, float * out);
