// Beam search over one chunk: single-sequence steps with snapshots of the
// self-attention cache, or every hypothesis advanced by one batched step.
#include <cmath>
#include <memory>

#include "core/beam_decode.h"
#include "decoder/decoder.h"
#include "decoder/greedy.h"
#include "ggml-alloc.h"

namespace {

// Snapshots of the single-sequence self-attention cache. A slot holds a
// copy of both cache tensors: in a back-end buffer when the back end can
// copy into one (decided at the first save), else in host memory. Slots are
// pooled and reused.
class SnapshotStore {
public:
    explicit SnapshotStore(std::vector<ggml_tensor *> tensors) : tensors_(std::move(tensors)) {}
    ~SnapshotStore() {
        for (auto & s : slots_) free_slot(s);
    }
    // The destructor frees raw back-end handles, so a copied store would free them twice.
    SnapshotStore(const SnapshotStore &) = delete;
    SnapshotStore & operator=(const SnapshotStore &) = delete;

    // Copies the cache into the first free slot and returns the slot's index as the handle. The
    // whole tensors are copied, whatever number of rows is filled.
    core_beam_decode::Snapshot save() {
        size_t i = 0;
        while (i < slots_.size() && slots_[i].in_use) ++i;
        // Growth may move the slots, so the reference is taken afterwards. Slot has no destructor,
        // hence moving one frees nothing.
        if (i == slots_.size()) slots_.emplace_back();
        Slot & s = slots_[i];
        s.in_use = true;
        if (mode_ == 0) {
            mode_ = alloc_slot(s) && copy_into(s) ? 1 : 2;
            // A failed attempt may have left a tensor context behind without a buffer.
            if (mode_ == 2) free_slot(s);
        } else if (mode_ == 1) {
            if (!s.buffer && !alloc_slot(s)) mode_ = 2;
            if (mode_ == 1 && !copy_into(s)) mode_ = 2;
        }
        // Tested after the branches above rather than as their alternative, so the very save that
        // finds back-end copies unavailable is still stored in host memory.
        if (mode_ == 2) {
            s.host.resize(tensors_.size());
            for (size_t k = 0; k < tensors_.size(); ++k) {
                s.host[k].resize(ggml_nbytes(tensors_[k]));
                ggml_backend_tensor_get(tensors_[k], s.host[k].data(), 0, s.host[k].size());
            }
        }
        return static_cast<core_beam_decode::Snapshot>(i);
    }
    // Overwrites the live cache tensors and leaves the slot in use, so one snapshot can be
    // restored repeatedly until it is released. An index outside the pool throws through at().
    void restore(core_beam_decode::Snapshot h) {
        Slot & s = slots_.at(static_cast<size_t>(h));
        for (size_t k = 0; k < tensors_.size(); ++k) {
            if (mode_ == 1 && s.buffer) {
                ggml_backend_tensor_copy(s.copies[k], tensors_[k]);
            } else {
                ggml_backend_tensor_set(tensors_[k], s.host[k].data(), 0, s.host[k].size());
            }
        }
    }
    // Marks the slot as free but keeps its memory for the next save; the destructor does the
    // freeing.
    void release(core_beam_decode::Snapshot h) { slots_.at(static_cast<size_t>(h)).in_use = false; }

private:
    struct Slot {
        ggml_context * ctx = nullptr;
        ggml_backend_buffer_t buffer = nullptr;
        std::vector<ggml_tensor *> copies;
        std::vector<std::vector<uint8_t>> host;
        bool in_use = false;
    };
    // Creates tensors of the same type and shape as the cache, in the buffer type of the first
    // cache tensor. The context holds descriptors only, since no_alloc is set.
    bool alloc_slot(Slot & s) {
        ggml_init_params p = {(tensors_.size() + 1) * ggml_tensor_overhead() + 256, nullptr, true};
        s.ctx = ggml_init(p);
        if (!s.ctx) return false;
        for (ggml_tensor * t : tensors_) s.copies.push_back(ggml_dup_tensor(s.ctx, t));
        s.buffer = ggml_backend_alloc_ctx_tensors_from_buft(s.ctx, ggml_backend_buffer_get_type(tensors_[0]->buffer));
        return s.buffer != nullptr;
    }
    bool copy_into(Slot & s) {
        for (size_t k = 0; k < tensors_.size(); ++k) ggml_backend_tensor_copy(tensors_[k], s.copies[k]);
        return true;
    }
    static void free_slot(Slot & s) {
        if (s.buffer) ggml_backend_buffer_free(s.buffer);
        if (s.ctx) ggml_free(s.ctx);
        s.buffer = nullptr;
        s.ctx = nullptr;
        s.copies.clear();
    }
    std::vector<ggml_tensor *> tensors_;
    std::vector<Slot> slots_;
    int mode_ = 0;  // 0 not tried, 1 back-end copies, 2 host copies
};

core_beam_decode::Config beam_config(const cohere_v2_context * ctx, int prompt_len, int budget) {
    core_beam_decode::Config c;
    c.max_new_tokens = budget;
    c.eos_id = static_cast<int32_t>(ctx->model.hp.eos_token_id);
    c.n_vocab = static_cast<int32_t>(ctx->model.hp.vocab_size);
    c.beam_size = ctx->beam_size;
    // Tokens of the search follow the prompt, so the first of them takes position prompt_len.
    c.n_past = prompt_len;
    c.semantics = 1;
    c.length_penalty = 1.0f;
    c.early_stopping = 0;
    return c;
}

// The best hypothesis up to its first end token; log-probabilities from the
// reported probabilities.
void copy_result(const core_beam_decode::Result & r, int32_t eos, std::vector<int32_t> & tokens, std::vector<float> * logprobs) {
    for (size_t i = 0; i < r.tokens.size(); ++i) {
        if (r.tokens[i] == eos) break;
        tokens.push_back(r.tokens[i]);
        // The floor keeps the logarithm finite: a probability of 0 is reported as about -69.1.
        if (logprobs) logprobs->push_back(std::log(std::max(r.probs[i], 1e-30f)));
    }
}

}  // namespace

// Appends the candidate's token and probability to a copy of its parent, because several
// candidates may extend the same one. c.parent indexes hyps and throws when out of range. score
// and slot are placeholders for the caller to set, while parent_slot remembers which cache slot
// holds the parent's rows.
cohere_v2_beam_hyp beam_hyp_extend(const std::vector<cohere_v2_beam_hyp> & hyps, const cohere_v2_beam_candidate & c) {
    const cohere_v2_beam_hyp & parent = hyps.at(static_cast<size_t>(c.parent));
    cohere_v2_beam_hyp h;
    h.tokens = parent.tokens;
    h.probs = parent.probs;
    h.tokens.push_back(c.token);
    h.probs.push_back(c.prob);
    h.score = 0.0f;
    h.slot = 0;
    h.parent_slot = parent.slot;
    return h;
}

// The prompt must already be in the self-attention cache, with first holding the logits that
// follow it. The search moves between hypotheses by saving and restoring that one cache, then
// steps a single sequence at a time.
bool cohere_v2_beam_single(cohere_v2_context * ctx, const std::vector<float> & first, int prompt_len, int budget,
                           std::vector<int32_t> & tokens, std::vector<float> * logprobs) {
    // Declared before the callbacks, which capture it by reference, and alive until the search has
    // returned.
    SnapshotStore store({ctx->kv_k, ctx->kv_v});
    core_beam_decode::Callbacks cb;
    cb.save_state = [&] { return store.save(); };
    cb.restore_state = [&](core_beam_decode::Snapshot h) { store.restore(h); };
    cb.release_state = [&](core_beam_decode::Snapshot h) { store.release(h); };
    cb.step = [](void * c, const std::vector<int32_t> & t, int n_past, std::vector<float> & logits) {
        return cohere_v2_step_cache(static_cast<cohere_v2_context *>(c), t, n_past, logits);
    };
    const auto r = core_beam_decode::run_with_probs_branched(ctx, first.data(), cb, beam_config(ctx, prompt_len, budget));
    copy_result(r, static_cast<int32_t>(ctx->model.hp.eos_token_id), tokens, logprobs);
    return true;
}

// Keeps live hypotheses in consecutive cache slots and advances them with one batched step per
// round. The search picks the extensions from the previous logits, then the step gathers the
// parents' rows and produces the logits for the next round. False means that a cache or a decode
// step failed.
bool cohere_v2_beam_batched(cohere_v2_context * ctx, const float * enc, int T_enc, const std::vector<int32_t> & prompt,
                            int budget, std::vector<int32_t> & tokens, std::vector<float> * logprobs) {
    const int B = ctx->beam_size;
    const int V = static_cast<int>(ctx->model.hp.vocab_size);
    const int P = static_cast<int>(prompt.size());
    if (!cohere_v2_cross_kv(ctx, {enc}, {T_enc}, B)) return false;
    std::vector<float> rows;
    // P ids with n_tok = P make one sequence, so the prompt is computed once, into slot 0, and
    // reaches the other slots through the first gather.
    if (!cohere_v2_decode_batch(ctx, prompt, P, 0, rows)) return false;

    const auto cfg = beam_config(ctx, P, budget);
    core_beam_decode::HfSearch search(cfg, {cfg.eos_id});
    // The current hypotheses: their cache slot (-1 when not advanced) and row.
    std::vector<cohere_v2_beam_hyp> hyps(1);
    std::vector<std::vector<float>> hyp_rows{rows};
    for (int t = 0; t < budget; ++t) {
        std::vector<const float *> ptrs;
        // A hypothesis that was not advanced has no logits and is passed as null.
        for (const auto & r : hyp_rows) ptrs.push_back(r.empty() ? nullptr : r.data());
        if (!search.round(t, ptrs)) break;
        // Live hypotheses advance together; slot k takes its parent's cache rows.
        std::vector<cohere_v2_beam_hyp> next;
        std::vector<int32_t> ids, parents;
        bool identity = true;
        for (const auto & b : search.beams()) {
            // b.parent refers to the previous round's list, so hyps must not be replaced until
            // this loop is done.
            cohere_v2_beam_hyp h = beam_hyp_extend(hyps, cohere_v2_beam_candidate{b.parent, b.tokens.back(), b.probs.back()});
            h.score = b.score;
            h.slot = -1;
            if (core_beam_decode::HfSearch::live(b)) {
                h.slot = static_cast<int32_t>(ids.size());
                // Stays true while the live hypotheses sit in their parents' slots. Parents {0, 1,
                // 2} need no gather; {0, 0, 2} do, as slot 1 must take over the rows of slot 0.
                identity = identity && h.parent_slot == h.slot;
                ids.push_back(b.tokens.back());
                parents.push_back(h.parent_slot);
            }
            next.push_back(std::move(h));
        }
        hyps.swap(next);
        hyp_rows.assign(hyps.size(), {});
        if (ids.empty()) continue;
        // The token chosen in round t goes to cache row P + t: with a prompt of 10, round 0 writes
        // row 10 and round 3 row 13.
        if (!cohere_v2_decode_batch(ctx, ids, 1, P + t, rows, identity ? nullptr : &parents)) return false;
        // Logit rows come back in slot order, which differs from the order of hyps once a finished
        // hypothesis sits between live ones.
        for (auto & h : hyps)
            if (h.slot >= 0) hyp_rows[&h - hyps.data()].assign(rows.begin() + static_cast<size_t>(h.slot) * V,
                                                                 rows.begin() + static_cast<size_t>(h.slot + 1) * V);
    }
    copy_result(search.best(), cfg.eos_id, tokens, logprobs);
    return true;
}
