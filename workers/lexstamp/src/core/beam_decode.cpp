/*
 * Searches for a high-scoring token sequence by keeping several hypotheses and extending each with
 * the decoder, under one of two scoring schemes picked at the entry point. The caller's callbacks
 * save, restore and step the decoder: an extension restores a snapshot, feeds one token and saves
 * the new state. Snapshots are shared among hypotheses and released by reference count. One scheme
 * keeps its bookkeeping in HfSearch, which sees only rows of logits; the other ranks finished and
 * open hypotheses together by summed log-probability.
 */
#include "core/beam_decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "core/env_switch.h"

namespace core_beam_decode {

namespace {

// Added to scores that must rank behind ordinary ones. Floats near 1e9 are 64 apart, so -0.8 plus
// this is exactly -1e9; penalised entries often tie, and the stable sorts then decide their order.
constexpr float kPenalty = -1e9f;

// Owns one snapshot; releases it when the last hypothesis lets go.
struct Holder {
    Snapshot handle;
    // Held by reference, so the Callbacks object must outlive every Holder made from it.
    const std::function<void(Snapshot)> & release;
    Holder(Snapshot h, const std::function<void(Snapshot)> & r) : handle(h), release(r) {}
    ~Holder() { release(handle); }
    Holder(const Holder &) = delete;
    Holder & operator=(const Holder &) = delete;
};
using State = std::shared_ptr<Holder>;

// Log-probabilities of a row: the difference to the maximum in single
// precision, exponentials and sum in double.
double log_normaliser(const float * row, int n) {
    // Taking out the maximum keeps every exponent at or below zero, so large logits cannot
    // overflow: {1000, 1000} gives log(2) + 1000, about 1000.693. The row needs at least one
    // value.
    float m = row[0];
    for (int i = 1; i < n; ++i) m = std::max(m, row[i]);
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += std::exp(static_cast<double>(row[i] - m));
    return std::log(s) + m;
}

bool is_eos(const std::vector<int32_t> & eos, int32_t t) { return std::find(eos.begin(), eos.end(), t) != eos.end(); }

// Alternates search.round, which picks the next beams from the logit rows, with decoder steps that
// produce a row for each of those beams. own and rows stay index-aligned with search.beams().
Result run_hf(void * context, const float * first, const Callbacks & cb, const Config & cfg,
              const std::vector<int32_t> & eos) {
    const int V = cfg.n_vocab;
    HfSearch search(cfg, eos);
    // States of the current hypotheses: the one to restore and the one after stepping.
    std::vector<State> own{std::make_shared<Holder>(cb.save_state(), cb.release_state)};
    std::vector<std::vector<float>> rows{std::vector<float>(first, first + V)};
    for (int t = 0; t < cfg.max_new_tokens; ++t) {
        std::vector<const float *> ptrs;
        // An empty row becomes a null pointer, which round skips. A beam that was not stepped, or
        // whose step failed, therefore gets no children, and its null state is never restored.
        for (const auto & r : rows) ptrs.push_back(r.empty() ? nullptr : r.data());
        if (!search.round(t, ptrs)) break;
        const auto & beams = search.beams();
        std::vector<State> next_own(beams.size());
        std::vector<std::vector<float>> next_rows(beams.size());
        for (size_t b = 0; b < beams.size(); ++b) {
            if (!HfSearch::live(beams[b])) continue;
            // parent indexes the previous round's beams, which own still describes until the swap
            // below; several beams may restore the same parent.
            cb.restore_state(own[beams[b].parent]->handle);
            std::vector<float> logits;
            // With n_past 10, the first generated token is fed at position 10 and the third at 12.
            const int pos = cfg.n_past + static_cast<int>(beams[b].tokens.size()) - 1;
            if (cb.step(context, {beams[b].tokens.back()}, pos, logits) && static_cast<int>(logits.size()) >= V) {
                next_own[b] = std::make_shared<Holder>(cb.save_state(), cb.release_state);
                logits.resize(V);
                next_rows[b] = std::move(logits);
            }
        }
        own.swap(next_own);
        rows.swap(next_rows);
    }
    return search.best();
}

// state is the decoder before the last entry of tokens was fed, so extending a hypothesis means
// restoring it and stepping that token first. score is the plain sum of log-probabilities, with no
// length correction.
struct LegacyHyp {
    std::vector<int32_t> tokens;
    std::vector<float> probs;
    double score = 0.0;
    bool finished = false;
    State state;
};

Result run_legacy(void * context, const float * first, const Callbacks & cb, const Config & cfg,
                  const std::vector<int32_t> & eos) {
    const int B = std::max(1, cfg.beam_size);
    const int V = cfg.n_vocab;
    State prompt = std::make_shared<Holder>(cb.save_state(), cb.release_state);
    std::vector<int32_t> ids;
    std::vector<double> lps;
    detail::top_k_log_softmax(first, V, B, ids, lps);
    std::vector<LegacyHyp> hyps;
    for (size_t j = 0; j < ids.size(); ++j)
        hyps.push_back(LegacyHyp{{ids[j]}, {static_cast<float>(std::exp(lps[j]))}, lps[j], is_eos(eos, ids[j]), prompt});
    // Drops the local reference, so the prompt snapshot is released once no hypothesis needs it.
    prompt.reset();

    struct Cand {
        int parent;
        int32_t token;  // -1: a finished hypothesis carried over
        double score;
        float prob;
        bool finished;
        State state;
    };
    // hyps is sorted best first. Once the leader is finished no open hypothesis can overtake it,
    // because each further log-probability is at most zero.
    while (!hyps.empty() && static_cast<int>(hyps[0].tokens.size()) < cfg.max_new_tokens && !hyps[0].finished) {
        std::vector<Cand> cands;
        for (int i = 0; i < static_cast<int>(hyps.size()); ++i) {
            LegacyHyp & h = hyps[i];
            if (h.finished) {
                cands.push_back(Cand{i, -1, h.score, 1.0f, true, nullptr});
                continue;
            }
            cb.restore_state(h.state->handle);
            std::vector<float> logits;
            const int pos = cfg.n_past + static_cast<int>(h.tokens.size()) - 1;
            if (!cb.step(context, {h.tokens.back()}, pos, logits) || static_cast<int>(logits.size()) < V) {
                // A failed step adds no candidate, so this hypothesis drops out of the next set.
                // If no hypothesis yields a candidate, the loop ends with hyps as it stands.
                h.finished = true;
                continue;
            }
            State snap = std::make_shared<Holder>(cb.save_state(), cb.release_state);
            // B candidates per parent are enough, since the best B overall cannot include more
            // than B from one parent.
            detail::top_k_log_softmax(logits.data(), V, B, ids, lps);
            for (size_t j = 0; j < ids.size(); ++j)
                cands.push_back(Cand{i, ids[j], h.score + lps[j], static_cast<float>(std::exp(lps[j])), is_eos(eos, ids[j]), snap});
        }
        if (cands.empty()) break;
        std::stable_sort(cands.begin(), cands.end(), [](const Cand & a, const Cand & b) { return a.score > b.score; });
        std::vector<LegacyHyp> next;
        for (size_t k = 0; k < std::min(cands.size(), static_cast<size_t>(B)); ++k) {
            const Cand & c = cands[k];
            if (c.token < 0) {
                next.push_back(hyps[c.parent]);
                continue;
            }
            // Copied rather than moved, because several candidates can name the same parent.
            LegacyHyp h = hyps[c.parent];
            h.tokens.push_back(c.token);
            h.probs.push_back(c.prob);
            h.score = c.score;
            h.finished = c.finished;
            h.state = c.state;
            next.push_back(std::move(h));
        }
        hyps.swap(next);
    }
    Result r;
    if (!hyps.empty()) {
        r.tokens = hyps[0].tokens;
        r.probs = hyps[0].probs;
    }
    return r;
}

}  // namespace

HfSearch::HfSearch(const Config & config, std::vector<int32_t> eos)
    : cfg_(config), eos_(std::move(eos)), B_(std::max(1, config.beam_size)) {
    // Each beam offers an end token at most once per end id, so a full pool still holds at least
    // B_ other candidates: 4 beams and 2 end ids give 12 places, at most 8 of them end tokens.
    capacity_ = static_cast<size_t>(B_) * (1 + std::max<size_t>(1, eos_.size()));
    beams_.resize(1);  // the prompt: no tokens, score 0
    slots_.resize(B_);
}

// Extends every beam that has a row of raw logits by one token, updates the finished slots and
// chooses the next beams. t counts the tokens each beam already holds. Returns true while the
// caller should step the new beams and call again.
bool HfSearch::round(int t, const std::vector<const float *> & rows) {
    const int V = cfg_.n_vocab;
    struct Cand {
        float score;
        int beam;
        int32_t token;
        float prob;
    };
    // 1. Candidate pool, best first, at most capacity_ entries.
    std::vector<Cand> pool;
    std::vector<float> lp(V), unchanged(V);
    for (int b = 0; b < static_cast<int>(beams_.size()) && b < static_cast<int>(rows.size()); ++b) {
        const float * row = rows[b];
        if (!row) continue;
        const HfBeam & h = beams_[b];
        const double lse = log_normaliser(row, V);
        for (int i = 0; i < V; ++i) lp[i] = static_cast<float>(static_cast<double>(row[i]) - lse);
        // Kept from before the end-token ban and the logits processor, so the reported probability
        // is the model's own while the ranking uses the altered values.
        unchanged = lp;
        if (t < cfg_.min_new_tokens)
            for (int32_t e : eos_)
                if (e >= 0 && e < V) lp[e] = -std::numeric_limits<float>::infinity();
        if (cfg_.logits_processor) cfg_.logits_processor(lp.data(), h.tokens.data(), static_cast<int>(h.tokens.size()));
        for (int i = 0; i < V; ++i) {
            const float score = h.score + lp[i];
            if (pool.size() >= capacity_ && !(score > pool.back().score)) continue;
            // Inserting after equal scores keeps ties in beam order, then token order.
            auto at = std::find_if(pool.begin(), pool.end(), [&](const Cand & c) { return c.score < score; });
            pool.insert(at, Cand{score, b, i, std::exp(unchanged[i])});
            if (pool.size() > capacity_) pool.pop_back();
        }
    }
    // 2. Finished candidates.
    std::vector<bool> finished(pool.size());
    // At the last permitted length every candidate counts as finished, so a hypothesis cut off by
    // the budget can still fill a valid slot.
    for (size_t i = 0; i < pool.size(); ++i) finished[i] = is_eos(eos_, pool[i].token) || t + 1 >= cfg_.max_new_tokens;

    // 3. The finished set: old slots and every candidate, length-normalised.
    struct Entry {
        float score;
        int slot;
        int cand;
    };
    std::vector<Entry> list;
    // Old slots go in first so that the stable sort lets them win ties. Their scores were
    // normalised at their own length and are not divided again.
    for (int s = 0; s < B_; ++s) list.push_back(Entry{slots_[s].score, s, -1});
    // With offset 0 and penalty 1, a sum of -2.4 at t = 2 is divided by 3 and becomes -0.8.
    const float norm = std::pow(static_cast<float>(t + 1 + cfg_.length_offset), cfg_.length_penalty);
    for (size_t i = 0; i < pool.size(); ++i) {
        float score = pool[i].score / norm;
        // Only finished candidates among the best B_ of the pool compete at their real score.
        if (static_cast<int>(i) >= B_ || !finished[i]) score += kPenalty;
        list.push_back(Entry{score, -1, static_cast<int>(i)});
    }
    std::stable_sort(list.begin(), list.end(), [](const Entry & a, const Entry & b) { return a.score > b.score; });
    std::vector<Slot> next_slots(B_);
    for (int s = 0; s < B_; ++s) {
        const Entry & e = list[s];
        if (e.slot >= 0) {
            next_slots[s] = slots_[e.slot];
        } else {
            const Cand & c = pool[e.cand];
            Slot & n = next_slots[s];
            n.tokens = beams_[c.beam].tokens;
            n.probs = beams_[c.beam].probs;
            n.tokens.push_back(c.token);
            n.probs.push_back(c.prob);
            n.valid = e.cand < B_ && finished[e.cand];
        }
        next_slots[s].score = e.score;
    }
    slots_.swap(next_slots);

    // 4. Next beams.
    std::vector<int> order(pool.size());
    for (size_t i = 0; i < pool.size(); ++i) order[i] = static_cast<int>(i);
    // Finished candidates sink below open ones here, so they take a beam only when too few open
    // ones remain.
    auto key = [&](int i) { return pool[i].score + (finished[i] ? kPenalty : 0.0f); };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) > key(b); });
    std::vector<HfBeam> next;
    for (size_t k = 0; k < std::min(static_cast<size_t>(B_), pool.size()); ++k) {
        const Cand & c = pool[order[k]];
        HfBeam h;
        h.tokens = beams_[c.beam].tokens;
        h.probs = beams_[c.beam].probs;
        h.tokens.push_back(c.token);
        h.probs.push_back(c.prob);
        h.score = key(order[k]);
        h.parent = c.beam;
        next.push_back(std::move(h));
    }
    // Steps 3 and 4 both read parent tokens from beams_, so it is replaced only after them.
    beams_.swap(next);

    // 5. Stop test.
    float best = kPenalty;
    if (!beams_.empty()) {
        // Sums are negative, so dividing by the longest length gives the most hopeful estimate:
        // with penalty 1 and offset 0, -6 is -2 at length 3 but -0.5 at length 12.
        const int len = (cfg_.length_penalty > 0.0f && cfg_.early_stopping == 2) ? cfg_.max_new_tokens : t + 1;
        best = beams_[0].score / std::pow(static_cast<float>(len + cfg_.length_offset), cfg_.length_penalty);
    }
    int worst = 0;
    for (int s = 1; s < B_; ++s)
        if (slots_[s].score < slots_[worst].score) worst = s;
    // Once false, this stays false. A full set of results must be beaten at its worst slot;
    // otherwise any score above the penalty keeps the search going.
    if (possible_) possible_ = slots_[worst].valid ? best > slots_[worst].score : best > kPenalty;
    bool all_valid = true;
    for (const Slot & s : slots_) all_valid = all_valid && s.valid;
    // Stays true for an empty pool, which ends the search when no beam had a row.
    bool all_finished = true;
    for (bool f : finished) all_finished = all_finished && f;
    return !((cfg_.early_stopping == 1 && all_valid) || !possible_ || all_finished);
}

// round stores the slots sorted by score, so the first one is the winner.
Result HfSearch::best() const {
    Result r;
    r.tokens = slots_[0].tokens;
    r.probs = slots_[0].probs;
    return r;
}

namespace detail {

// Gives the k largest logits, best first, with log-probabilities normalised over the whole row.
// For {1, 3, 2} and k = 2 the ids are 1 and 2, with about -0.41 and -1.41.
void top_k_log_softmax(const float * logits, int n, int k, std::vector<int32_t> & ids, std::vector<double> & logprobs) {
    ids.clear();
    logprobs.clear();
    if (n <= 0 || k < 1) return;
    const double lse = log_normaliser(logits, n);
    const int kk = std::min(k, n);
    thread_local std::vector<std::pair<float, int32_t>> heap;
    heap.clear();
    auto greater = [](const std::pair<float, int32_t> & a, const std::pair<float, int32_t> & b) { return a.first > b.first; };
    for (int i = 0; i < kk; ++i) heap.emplace_back(logits[i], i);
    // With this comparison the smallest kept logit sits at the front, so one test per remaining
    // logit decides whether it enters.
    std::make_heap(heap.begin(), heap.end(), greater);
    for (int i = kk; i < n; ++i) {
        if (logits[i] > heap.front().first) {
            std::pop_heap(heap.begin(), heap.end(), greater);
            heap.back() = {logits[i], i};
            std::push_heap(heap.begin(), heap.end(), greater);
        }
    }
    std::sort(heap.begin(), heap.end(), greater);
    for (const auto & [logit, id] : heap) {
        ids.push_back(id);
        logprobs.push_back(static_cast<double>(logit) - lse);
    }
}

}  // namespace detail

// Entry point of the search. Missing logits, an empty vocabulary or no token budget give an empty
// result before any callback runs.
Result run_with_probs_branched(void * context, const float * first_logits, const Callbacks & callbacks,
                               const Config & config) {
    if (!first_logits || config.n_vocab <= 0 || config.max_new_tokens <= 0) return {};
    // A non-empty eos_ids replaces eos_id rather than adding to it.
    const std::vector<int32_t> eos = config.eos_ids.empty() ? std::vector<int32_t>{config.eos_id} : config.eos_ids;
    bool hf = config.semantics == 1;
    // The environment variable overrides config.semantics in either direction; other values leave
    // the configured choice in place.
    if (core_env::equals("BRENVOX_BEAM_SEMANTICS", "hf")) hf = true;
    if (core_env::equals("BRENVOX_BEAM_SEMANTICS", "legacy")) hf = false;
    return hf ? run_hf(context, first_logits, callbacks, config, eos)
              : run_legacy(context, first_logits, callbacks, config, eos);
}

}  // namespace core_beam_decode
