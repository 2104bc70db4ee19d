#include "core/beam_decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "core/env_switch.h"

namespace core_beam_decode {

namespace {

constexpr float kPenalty = -1e9f;

// Owns one snapshot; releases it when the last hypothesis lets go.
struct Holder {
    Snapshot handle;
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
    float m = row[0];
    for (int i = 1; i < n; ++i) m = std::max(m, row[i]);
    double s = 0.0;
    for (int i = 0; i < n; ++i) s += std::exp(static_cast<double>(row[i] - m));
    return std::log(s) + m;
}

bool is_eos(const std::vector<int32_t> & eos, int32_t t) { return std::find(eos.begin(), eos.end(), t) != eos.end(); }

struct HfHyp {
    std::vector<int32_t> tokens;
    std::vector<float> probs;
    float score = 0.0f;
    State parent;
    State own;
    std::vector<float> row;  // logits of the next step; empty when not advanced
};

struct HfCand {
    float score;
    int beam;
    int32_t token;
    float prob;
};

struct Slot {
    std::vector<int32_t> tokens;
    std::vector<float> probs;
    float score = kPenalty;
    bool valid = false;
};

Result run_hf(void * context, const float * first, const Callbacks & cb, const Config & cfg,
              const std::vector<int32_t> & eos) {
    const int B = std::max(1, cfg.beam_size);
    const int V = cfg.n_vocab;
    State prompt = std::make_shared<Holder>(cb.save_state(), cb.release_state);
    std::vector<HfHyp> beams(1);
    beams[0].own = prompt;
    beams[0].row.assign(first, first + V);
    prompt.reset();
    std::vector<Slot> slots(B);
    const size_t C = static_cast<size_t>(B) * (1 + std::max<size_t>(1, eos.size()));
    bool possible = true;
    std::vector<float> lp(V), unchanged(V);

    for (int t = 0; t < cfg.max_new_tokens; ++t) {
        // 1. Candidate pool, best first.
        std::vector<HfCand> pool;
        for (int b = 0; b < static_cast<int>(beams.size()); ++b) {
            HfHyp & h = beams[b];
            if (h.row.empty()) continue;
            const double lse = log_normaliser(h.row.data(), V);
            for (int i = 0; i < V; ++i) lp[i] = static_cast<float>(static_cast<double>(h.row[i]) - lse);
            unchanged = lp;
            if (t < cfg.min_new_tokens)
                for (int32_t e : eos)
                    if (e >= 0 && e < V) lp[e] = -std::numeric_limits<float>::infinity();
            if (cfg.logits_processor) cfg.logits_processor(lp.data(), h.tokens.data(), static_cast<int>(h.tokens.size()));
            for (int i = 0; i < V; ++i) {
                const float score = h.score + lp[i];
                if (pool.size() >= C && !(score > pool.back().score)) continue;
                auto at = std::find_if(pool.begin(), pool.end(), [&](const HfCand & c) { return c.score < score; });
                pool.insert(at, HfCand{score, b, i, std::exp(unchanged[i])});
                if (pool.size() > C) pool.pop_back();
            }
        }
        // 2. Finished candidates.
        std::vector<bool> finished(pool.size());
        for (size_t i = 0; i < pool.size(); ++i) finished[i] = is_eos(eos, pool[i].token) || t + 1 >= cfg.max_new_tokens;

        // 3. Finished set: old slots and every candidate, length-normalised.
        struct Entry {
            float score;
            int slot;  // >= 0: an old slot
            int cand;  // >= 0: a pool candidate
        };
        std::vector<Entry> list;
        for (int s = 0; s < B; ++s) list.push_back(Entry{slots[s].score, s, -1});
        const float norm = std::pow(static_cast<float>(t + 1 + cfg.length_offset), cfg.length_penalty);
        for (size_t i = 0; i < pool.size(); ++i) {
            float score = pool[i].score / norm;
            if (static_cast<int>(i) >= B || !finished[i]) score += kPenalty;
            list.push_back(Entry{score, -1, static_cast<int>(i)});
        }
        std::stable_sort(list.begin(), list.end(), [](const Entry & a, const Entry & b) { return a.score > b.score; });
        std::vector<Slot> next_slots(B);
        for (int s = 0; s < B; ++s) {
            const Entry & e = list[s];
            if (e.slot >= 0) {
                next_slots[s] = slots[e.slot];
            } else {
                const HfCand & c = pool[e.cand];
                Slot & n = next_slots[s];
                n.tokens = beams[c.beam].tokens;
                n.probs = beams[c.beam].probs;
                n.tokens.push_back(c.token);
                n.probs.push_back(c.prob);
                n.valid = e.cand < B && finished[e.cand];
            }
            next_slots[s].score = e.score;
        }
        slots.swap(next_slots);

        // 4. Next beams.
        std::vector<int> order(pool.size());
        for (size_t i = 0; i < pool.size(); ++i) order[i] = static_cast<int>(i);
        auto key = [&](int i) { return pool[i].score + (finished[i] ? kPenalty : 0.0f); };
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return key(a) > key(b); });
        std::vector<HfHyp> next;
        for (size_t k = 0; k < std::min(static_cast<size_t>(B), pool.size()); ++k) {
            const HfCand & c = pool[order[k]];
            HfHyp h;
            h.tokens = beams[c.beam].tokens;
            h.probs = beams[c.beam].probs;
            h.tokens.push_back(c.token);
            h.probs.push_back(c.prob);
            h.score = key(order[k]);
            h.parent = beams[c.beam].own;
            next.push_back(std::move(h));
        }
        beams.swap(next);

        // 5. Stop test.
        float best = kPenalty;
        if (!beams.empty()) {
            const int len = (cfg.length_penalty > 0.0f && cfg.early_stopping == 2) ? cfg.max_new_tokens : t + 1;
            best = beams[0].score / std::pow(static_cast<float>(len + cfg.length_offset), cfg.length_penalty);
        }
        int worst = 0;
        for (int s = 1; s < B; ++s)
            if (slots[s].score < slots[worst].score) worst = s;
        if (possible) possible = slots[worst].valid ? best > slots[worst].score : best > kPenalty;
        bool all_valid = true;
        for (const Slot & s : slots) all_valid = all_valid && s.valid;
        bool all_finished = true;
        for (bool f : finished) all_finished = all_finished && f;
        if ((cfg.early_stopping == 1 && all_valid) || !possible || all_finished) break;

        // 6. Advance the beams that carry no penalty.
        for (HfHyp & h : beams) {
            h.row.clear();
            if (!(h.score > -5e8f)) continue;
            cb.restore_state(h.parent->handle);
            std::vector<float> logits;
            const int pos = cfg.n_past + static_cast<int>(h.tokens.size()) - 1;
            if (cb.step(context, {h.tokens.back()}, pos, logits) && static_cast<int>(logits.size()) >= V) {
                h.own = std::make_shared<Holder>(cb.save_state(), cb.release_state);
                logits.resize(V);
                h.row = std::move(logits);
            }
        }
    }
    Result r;
    r.tokens = slots[0].tokens;
    r.probs = slots[0].probs;
    return r;
}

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
    prompt.reset();

    struct Cand {
        int parent;
        int32_t token;  // -1: a finished hypothesis carried over
        double score;
        float prob;
        bool finished;
        State state;
    };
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
                h.finished = true;
                continue;
            }
            State snap = std::make_shared<Holder>(cb.save_state(), cb.release_state);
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

namespace detail {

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

Result run_with_probs_branched(void * context, const float * first_logits, const Callbacks & callbacks,
                               const Config & config) {
    if (!first_logits || config.n_vocab <= 0 || config.max_new_tokens <= 0) return {};
    const std::vector<int32_t> eos = config.eos_ids.empty() ? std::vector<int32_t>{config.eos_id} : config.eos_ids;
    bool hf = config.semantics == 1;
    if (core_env::equals("BRENVOX_BEAM_SEMANTICS", "hf")) hf = true;
    if (core_env::equals("BRENVOX_BEAM_SEMANTICS", "legacy")) hf = false;
    return hf ? run_hf(context, first_logits, callbacks, config, eos)
              : run_legacy(context, first_logits, callbacks, config, eos);
}

}  // namespace core_beam_decode
