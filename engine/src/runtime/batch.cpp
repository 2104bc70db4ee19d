/*
 * Runs several inputs through one session: as one full run per item, as one decode per slice of a
 * shared buffer, or as a batched loop that advances all rows by one token per step. The first two
 * append a result per item to session.results, in input order, until a stop request ends them. The
 * batched loop hands tokens and stop reasons back to its caller instead, and rebuilds its step
 * graph whenever the positions outgrow it. The helpers between them pad features of unequal length
 * into one block and write the masks that mark the padding.
 */
#include "runtime/batch.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/log.h"
#include "core/stop_asked.h"
#include "runtime/repetition.h"

namespace transcribe {

namespace {

transcribe_session::ResultSet empty_result(transcribe_status st) {
    transcribe_session::ResultSet r;
    r.status = st;
    return r;
}

}  // namespace

transcribe_status run_batch_serial(transcribe_session & session, const float * const * pcm, const int32_t * n_samples,
                                   int32_t n,
                                   const std::function<transcribe_status(const float *, int32_t)> & run_one) {
    // Collected here and written to the session on each way out, so one item cut short marks the
    // whole batch even when later items succeed.
    bool incomplete = false;
    for (int32_t i = 0; i < n; ++i) {
        if (stop_asked(session)) {
            session.output_truncated = incomplete;
            return TRANSCRIBE_STATUS_ABORTED;
        }
        session.clear_run_outputs();
        const float * x = pcm ? pcm[i] : nullptr;
        const int32_t count = n_samples ? n_samples[i] : 0;
        transcribe_status st = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        // An item without samples never reaches run_one but still gets an entry with the
        // invalid-argument status, so result i belongs to input i.
        if (x && count >= 1) st = run_one(x, count);
        if (st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED || st == TRANSCRIBE_STATUS_OUTPUT_REPETITION) incomplete = true;
        // A run that did not end well but left a result keeps what it produced; otherwise only its
        // status is stored.
        if (st == TRANSCRIBE_STATUS_OK || session.has_result) {
            session.results.push_back(session.capture_result(st));
        } else {
            session.results.push_back(empty_result(st));
        }
        // Checked after the push, so the interrupted item has an entry of its own, while items
        // that had not begun have none.
        if (st == TRANSCRIBE_STATUS_ABORTED) {
            session.output_truncated = incomplete;
            return TRANSCRIBE_STATUS_ABORTED;
        }
    }
    session.output_truncated = incomplete;
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status decode_batch_slices(transcribe_session & session, int32_t n, const float * base, size_t stride,
                                      int64_t encode_us_total, int64_t mel_us_total,
                                      const std::function<transcribe_status(int32_t, const float *)> & decode_one) {
    const int64_t div = std::max<int32_t>(n, 1);
    for (int32_t i = 0; i < n; ++i) {
        if (stop_asked(session)) return TRANSCRIBE_STATUS_ABORTED;
        session.clear_result();
        const transcribe_status st = decode_one(i, base + static_cast<size_t>(i) * stride);
        // A failed item is recorded with its status and the loop goes on; only a stop request ends
        // it early.
        transcribe_session::ResultSet r = session.capture_result(st);
        // The totals cover the whole batch, so each item is charged an equal part: 1000 us over 4
        // items gives 250 each, with any remainder dropped.
        r.mel_us = mel_us_total / div;
        r.encode_us = encode_us_total / div;
        session.results.push_back(std::move(r));
    }
    return TRANSCRIBE_STATUS_OK;
}

void pack_pad_channel_major(std::vector<float> & out, const std::vector<std::vector<float>> & feats,
                            const std::vector<int32_t> & lens, int32_t channels, int32_t t_max) {
    const size_t B = feats.size();
    const size_t C = static_cast<size_t>(std::max(channels, 0));
    const size_t T = static_cast<size_t>(std::max(t_max, 0));
    out.assign(B * C * T, 0.0f);
    for (size_t b = 0; b < B; ++b) {
        const size_t len = std::min(static_cast<size_t>(std::max(b < lens.size() ? lens[b] : 0, 0)), T);
        // Source channels are spaced by the item's full length even when fewer values are copied:
        // with a length of 5 and t_max of 3, channel 1 is read from index 5 and written from index
        // 3 of the item's part. An item without a length stays all zeros.
        const size_t row = b < lens.size() ? static_cast<size_t>(std::max(lens[b], 0)) : 0;
        for (size_t c = 0; c < C; ++c) {
            const size_t from = c * row;
            if (from + len > feats[b].size()) break;  // never read past an item's data
            std::copy_n(feats[b].begin() + static_cast<std::ptrdiff_t>(from), len, out.begin() + static_cast<std::ptrdiff_t>((b * C + c) * T));
        }
    }
}

namespace {

// Builds b rows of t values, with the first lens[i] of row i valid. Rows past the end of lens
// count as length 0 and are all padding, and lengths over t are cut to t.
void fill_mask(ggml_tensor * tensor, const std::vector<int32_t> & lens, int32_t t, int32_t b, float valid, float pad) {
    if (!tensor || t < 0 || b < 0) return;
    std::vector<float> m(static_cast<size_t>(t) * static_cast<size_t>(b), pad);
    for (int32_t i = 0; i < b; ++i) {
        const int32_t len = i < static_cast<int32_t>(lens.size()) ? std::min(lens[i], t) : 0;
        for (int32_t j = 0; j < len; ++j) m[static_cast<size_t>(i) * t + j] = valid;
    }
    ggml_backend_tensor_set(tensor, m.data(), 0, std::min(m.size() * sizeof(float), ggml_nbytes(tensor)));
}

}  // namespace

// These values suit a mask added to scores before a softmax: 0 changes nothing, and -1e30 leaves a
// padded frame practically no weight while staying finite.
void fill_keypad_mask(ggml_tensor * tensor, const std::vector<int32_t> & lens, int32_t t, int32_t b) {
    fill_mask(tensor, lens, t, b, 0.0f, -1e30f);
}

void fill_valid_frame_mask(ggml_tensor * tensor, const std::vector<int32_t> & lens, int32_t t, int32_t b) {
    fill_mask(tensor, lens, t, b, 1.0f, 0.0f);
}

// ---------------------------------------------------------------- encoder-decoder loop

transcribe_status run_batched_encdec_step_loop(
    transcribe_session & session, ggml_backend_sched_t sched,
    const std::function<transcribe_status(int32_t, EncDecStepIO &)> & build_step, const std::vector<int32_t> & prompt,
    int32_t n_prompt, int32_t initial_capacity, int32_t max_new_tokens, int32_t max_positions, int32_t end_token,
    int32_t batch, const std::vector<uint8_t> & active, std::vector<std::vector<int32_t>> & out_tokens,
    int32_t * n_steps_out, std::vector<uint8_t> * stop_reasons) {
    if (batch < 1 || n_prompt < 0 || n_prompt > static_cast<int32_t>(prompt.size()) ||
        static_cast<int32_t>(active.size()) < batch || static_cast<int32_t>(out_tokens.size()) < batch ||
        initial_capacity < 1) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    EncDecStepIO io;
    transcribe_status st = build_step(initial_capacity, io);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    const ggml_fp16_t neg_inf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    const size_t B = static_cast<size_t>(batch);
    int32_t capacity = initial_capacity;
    std::vector<ggml_fp16_t> mask(B * static_cast<size_t>(capacity), neg_inf);
    std::vector<int32_t> tok(B, 0), pos(B, 0), next(B, 0), last(B, 0);
    std::vector<int64_t> pos64(B, 0);
    std::vector<uint8_t> done(B), repeated(B, 0);
    // Inactive rows start out done: they still take their place in each step's batch, but no token
    // is kept for them.
    for (size_t i = 0; i < B; ++i) done[i] = active[i] ? 0 : 1;
    int32_t steps = 0;

    // Makes room for position p by doubling, bounded by max_positions: with a limit of 448,
    // capacity 64 grows to 128 at p = 64, and 256 goes straight to 448 at p = 256. When the limit
    // is already reached it returns OK unchanged, and step then reports the missing room.
    auto grow = [&](int32_t p) -> transcribe_status {
        if (p < capacity) return TRANSCRIBE_STATUS_OK;
        int32_t cap = capacity;
        while (cap <= p && cap < max_positions) cap = cap > max_positions / 2 ? max_positions : cap * 2;
        cap = std::min(cap, max_positions);
        if (cap == capacity) return TRANSCRIBE_STATUS_OK;
        // A mask row is as long as the capacity, so a new capacity needs a new layout. Positions
        // before p have already been run and are opened again; step opens p itself.
        std::vector<ggml_fp16_t> m(B * static_cast<size_t>(cap), neg_inf);
        for (size_t i = 0; i < B; ++i) {
            for (int32_t j = 0; j < p; ++j) m[i * static_cast<size_t>(cap) + static_cast<size_t>(j)] = zero;
        }
        mask.swap(m);
        capacity = cap;
        // This refills io with the new graph's tensors. step reads io afresh on each call, so
        // growth must come before the step that needs it.
        return build_step(cap, io);
    };
    auto grow_checked = [&](int32_t p) -> transcribe_status {
        const transcribe_status s = grow(p);
        if (s == TRANSCRIBE_STATUS_OUT_OF_MEMORY) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "batched decode: step graph allocation failed — out of memory. Lower "
                    "transcribe_session_params.n_ctx or the batch size.");
        }
        return s;
    };
    // Runs position p for the whole batch. The caller fills tok first; each row's prediction is
    // left in next, where the following step overwrites it.
    auto step = [&](int32_t p) -> transcribe_status {
        if (p >= capacity) {  // the position cap leaves no room in the mask
            log_msg(TRANSCRIBE_LOG_ERROR, "batched decode: position %d is past the step capacity %d", p, capacity);
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        for (size_t i = 0; i < B; ++i) {
            pos[i] = p;
            pos64[i] = p;
            mask[i * static_cast<size_t>(capacity) + static_cast<size_t>(p)] = zero;
        }
        ggml_backend_tensor_set(io.tokens, tok.data(), 0, B * sizeof(int32_t));
        ggml_backend_tensor_set(io.positions, pos.data(), 0, B * sizeof(int32_t));
        ggml_backend_tensor_set(io.positions_i64, pos64.data(), 0, B * sizeof(int64_t));
        ggml_backend_tensor_set(io.kq_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const ggml_status gs = ggml_backend_sched_graph_compute(sched, io.graph);
        if (gs != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "batched decode: step compute failed (%d)", static_cast<int>(gs));
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        ggml_backend_tensor_get(io.next_tokens, next.data(), 0, B * sizeof(int32_t));
        ++steps;
        return TRANSCRIBE_STATUS_OK;
    };

    for (int32_t p = 0; p < n_prompt; ++p) {
        if (session.abort_requested()) {
            session.aborted = true;
            return TRANSCRIBE_STATUS_ABORTED;
        }
        st = grow_checked(p);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        std::fill(tok.begin(), tok.end(), prompt[static_cast<size_t>(p)]);
        st = step(p);
        if (st != TRANSCRIBE_STATUS_OK) return st;
    }
    // The last prompt step has already predicted the first new token, so it is taken here without
    // another step. Predictions from earlier prompt steps are overwritten unread.
    for (size_t i = 0; i < B; ++i) {
        if (done[i]) continue;
        last[i] = next[i];
        if (last[i] == end_token) {
            done[i] = 1;
        } else {
            out_tokens[i].push_back(last[i]);
        }
    }
    if (max_new_tokens > 1) {
        for (int32_t p = n_prompt;; ++p) {
            if (session.abort_requested()) {
                session.aborted = true;
                return TRANSCRIBE_STATUS_ABORTED;
            }
            if (std::all_of(done.begin(), done.end(), [](uint8_t d) { return d != 0; })) break;
            if (p >= max_positions) break;
            st = grow_checked(p);
            if (st != TRANSCRIBE_STATUS_OK) return st;
            // A finished row cannot leave the fixed-size batch, so it is fed the end token and its
            // predictions are ignored.
            for (size_t i = 0; i < B; ++i) tok[i] = done[i] ? end_token : last[i];
            st = step(p);
            if (st != TRANSCRIBE_STATUS_OK) return st;
            for (size_t i = 0; i < B; ++i) {
                if (done[i]) continue;
                last[i] = next[i];
                if (last[i] == end_token) {
                    done[i] = 1;
                    continue;
                }
                out_tokens[i].push_back(last[i]);
                // The repeating token has already been stored at this point; the separate flag
                // lets the reasons below tell this stop from an end token.
                if (stop_on_repetition(out_tokens[i], "batched decode", TRANSCRIBE_LOG_WARN)) {
                    done[i] = 1;
                    repeated[i] = 1;
                }
            }
            // The 2 accounts for the token taken from the prompt and for p counting from n_prompt.
            // With a prompt of 4 and a budget of 10, steps 4 to 12 give nine tokens, which with
            // the first make ten.
            if (p >= n_prompt + max_new_tokens - 2) break;
        }
    }
    if (n_steps_out) *n_steps_out = steps;
    // Inactive rows keep the end reason. An active row that is still not done ran into the token
    // budget or the position limit, and only such rows have their tail checked for repetition
    // here. Early error and abort returns never get this far, so they leave stop_reasons and
    // n_steps_out unwritten.
    std::vector<uint8_t> reasons(B, ENCDEC_STOP_END);
    for (size_t i = 0; i < B; ++i) {
        if (!active[i]) continue;
        if (repeated[i]) {
            reasons[i] = ENCDEC_STOP_REPETITION;
        } else if (!done[i]) {
            reasons[i] = ENCDEC_STOP_BUDGET;
            trim_repetition_at_budget_stop(out_tokens[i], "batched decode", TRANSCRIBE_LOG_WARN);
        }
    }
    if (stop_reasons) *stop_reasons = std::move(reasons);
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe
