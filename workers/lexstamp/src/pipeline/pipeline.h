// The transcription pipeline: chunk plan, detokenisation and word timing.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/context.h"

// Spans [start, end) covering n samples: whole chunks of max_clip_s
// seconds, each full chunk cut at the quietest 100 ms block of its last
// overlap_chunk_s seconds.
std::vector<std::pair<int32_t, int32_t>> cohere_v2_chunk_plan(const float * samples, int32_t n, const cohere_v2_hparams & hp);

// The text of token ids: control tokens, "<unk>", "<pad>" and ids outside
// the vocabulary skipped; byte tokens "<0xXX>" as bytes; "▁" as a space;
// leading and trailing spaces removed.
std::string cohere_v2_detokenize(const cohere_v2_model & m, const std::vector<int32_t> & ids);

struct cohere_v2_timed_word {
    std::string word;
    double start;  // seconds from the chunk start
    double end;
};

// Word times of one chunk: words from the model's pieces, labels from the
// CTC vocabulary, a forced alignment on the first min(T_enc, ⌈M/8⌉) CTC
// frames, and (timing_method other than 1) the word-boundary refinement.
// False with the error text on failure.
bool cohere_v2_time_words(const cohere_v2_model & m, int timing_method, const std::string & text, const char * language,
                          int M, int T_enc, const std::vector<float> & ctc, int V, const std::vector<float> & wb,
                          std::vector<cohere_v2_timed_word> & words, std::string & error);

// The refinement of CTC boundaries c (2 per word, mel frames) with the
// word-boundary logits; false when no placement is feasible.
bool cohere_v2_place_boundaries(const std::vector<float> & wb, int M, const std::vector<int> & c, int window, float penalty,
                                int min_duration, std::vector<int> & placed);
