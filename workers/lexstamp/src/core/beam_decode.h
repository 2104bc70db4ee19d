// core_beam_decode: beam search over an autoregressive decoder whose only
// state is its self-attention cache. It knows nothing of the model: four
// callbacks save, restore and release snapshots of the decoder state and run
// one step; a Config carries the limits and scoring rules.
//
// Two rule sets: "hf" ranks finished hypotheses by length-normalised score
// with early-stopping rules; "legacy" ranks by the raw summed
// log-probability and stops when the best hypothesis has ended.
// BRENVOX_BEAM_SEMANTICS = "hf" or "legacy" overrides Config::semantics.
//
// Call order (on the calling thread): one save for the prompt state, then
// for every advanced hypothesis restore, step, save. A snapshot is released
// when the last hypothesis holding it goes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace core_beam_decode {

using Snapshot = intptr_t;

struct Config {
    int32_t max_new_tokens = 0;
    int32_t eos_id = 0;               // used when eos_ids is empty
    std::vector<int32_t> eos_ids;
    int32_t n_vocab = 0;
    int32_t beam_size = 1;            // below 2 counts as 1
    int32_t n_past = 0;               // position of the first generated token
    int32_t semantics = 1;            // 1 "hf", other legacy
    float length_penalty = 1.0f;
    int32_t early_stopping = 0;       // 0 bound at the current length, 1 stop at beam_size finished, 2 bound at max_new_tokens
    int32_t min_new_tokens = 0;       // end tokens forbidden before this many steps
    int32_t length_offset = 0;
    // May edit a hypothesis's log-probability row before candidates are taken.
    std::function<void(float * row, const int32_t * tokens, int n_tokens)> logits_processor;
};

struct Result {
    std::vector<int32_t> tokens;
    std::vector<float> probs;  // the model's probability of each token, before any suppression
};

struct Callbacks {
    std::function<Snapshot()> save_state;
    std::function<void(Snapshot)> restore_state;
    std::function<void(Snapshot)> release_state;
    // Runs the decoder on tokens at n_past and fills n_vocab logits.
    std::function<bool(void * context, const std::vector<int32_t> & tokens, int n_past, std::vector<float> & logits)> step;
};

// first_logits: the n_vocab logits after the prompt; the decoder state at
// entry is the state after the prompt. Empty for null logits or n_vocab ≤ 0.
Result run_with_probs_branched(void * context, const float * first_logits, const Callbacks & callbacks,
                               const Config & config);

// The "hf" rules as a round-by-round state machine, so that a caller can
// advance the hypotheses its own way (one step each, or one batched step).
struct HfBeam {
    std::vector<int32_t> tokens;
    std::vector<float> probs;
    float score = 0.0f;
    int parent = -1;  // index of the hypothesis it extends in the previous round's list
};

class HfSearch {
public:
    HfSearch(const Config & config, std::vector<int32_t> eos);
    // Round t: `rows` holds the logits row of every current hypothesis (null
    // when it was not advanced). Returns false when the search has ended;
    // otherwise beams() lists the next hypotheses.
    bool round(int t, const std::vector<const float *> & rows);
    const std::vector<HfBeam> & beams() const { return beams_; }
    // A hypothesis that is advanced (beams carrying the end penalty are not).
    static bool live(const HfBeam & b) { return b.score > -5e8f; }
    Result best() const;

private:
    struct Slot {
        std::vector<int32_t> tokens;
        std::vector<float> probs;
        float score = -1e9f;
        bool valid = false;
    };
    Config cfg_;
    std::vector<int32_t> eos_;
    int B_;
    size_t capacity_;
    std::vector<HfBeam> beams_;
    std::vector<Slot> slots_;
    bool possible_ = true;
};

namespace detail {
// ids of the min(k, n) largest logits in descending order of logit (the
// lower index kept among equal logits) with their log-probabilities.
void top_k_log_softmax(const float * logits, int n, int k, std::vector<int32_t> & ids, std::vector<double> & logprobs);
}  // namespace detail

}  // namespace core_beam_decode
