// Decoding strategies over one chunk (greedy with optional k-step blocks,
// beam search one sequence at a time or in batched steps) and over a group
// of chunks in lockstep.
//
// Budget: N = min(Lmax, decoder.max_length) − prompt length, lowered to
// max_new_tokens when that is at least 1; no token when N < 1. Decoding
// stops at the end token (not emitted) or after N tokens.
#pragma once

#include <cstdint>
#include <vector>

#include "model/context.h"

// The decoder on one chunk's encoder states (T_enc frames of d_enc values)
// after the prompt. Appends the tokens, optionally one natural-log
// probability per token and one full logits row per emitted position (rows
// rule out beam search and k-step blocks).
bool greedy(cohere_v2_context * ctx, const float * enc, int T_enc, const std::vector<int32_t> & prompt, int max_new_tokens,
            std::vector<int32_t> & tokens, std::vector<float> * logprobs, std::vector<float> * logit_rows);

// Greedy decoding of several chunks in one batch of sequences; per chunk its
// tokens and their log-probabilities. Fails as a whole.
bool cohere_v2_decode_group(cohere_v2_context * ctx, const std::vector<const float *> & encs, const std::vector<int> & lengths,
                            const std::vector<int32_t> & prompt, int max_new_tokens,
                            std::vector<std::vector<int32_t>> & tokens, std::vector<std::vector<float>> & logprobs);

// Shared pieces of the strategies.
int cohere_v2_argmax(const float * row, int n);                  // lowest index on ties
float cohere_v2_logprob(const float * row, int n, int token);    // log-softmax at token (sum in double)
int cohere_v2_budget(const cohere_v2_context * ctx, int prompt_len, int max_new_tokens);

// One k-step block: K greedy steps from token t at position p in one graph
// (cached per 16-position key-length bucket). False when the block could not
// run; a build failure also switches k-step decoding off.
struct cohere_v2_kstep_block {
    std::vector<std::vector<float>> logits;  // K rows
    std::vector<int32_t> tokens;             // the block's own argmax per step
};
bool cohere_v2_run_kstep(cohere_v2_context * ctx, int32_t t, int p, int K, cohere_v2_kstep_block & block);

// Beam search over one chunk after the prefill (the cross-attention and the
// prompt already in the caches); `first` holds the prompt's logits.
bool cohere_v2_beam_single(cohere_v2_context * ctx, const std::vector<float> & first, int prompt_len, int budget,
                           std::vector<int32_t> & tokens, std::vector<float> * logprobs);
// Beam search with all hypotheses advanced by one batched step per round.
bool cohere_v2_beam_batched(cohere_v2_context * ctx, const float * enc, int T_enc, const std::vector<int32_t> & prompt,
                            int budget, std::vector<int32_t> & tokens, std::vector<float> * logprobs);

// A hypothesis of the batched beam path and its extension by a candidate.
struct cohere_v2_beam_hyp {
    std::vector<int32_t> tokens;
    std::vector<float> probs;
    float score = 0.0f;
    int32_t parent_slot = 0;
    int32_t slot = 0;
};
struct cohere_v2_beam_candidate {
    int parent;  // index into the hypotheses
    int32_t token;
    float prob;
};
cohere_v2_beam_hyp beam_hyp_extend(const std::vector<cohere_v2_beam_hyp> & hyps, const cohere_v2_beam_candidate & c);
