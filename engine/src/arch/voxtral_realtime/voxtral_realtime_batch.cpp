// voxtral_realtime batch transcription: every item's padded signal through
// the front end, one encoder graph over all items (zero frames after the
// shorter ones never reach their tokens: the encoder is causal), one
// prefill of the prompt for every item, then one step graph per position
// for all items at once. Without flash attention, with dumps, or for a
// single item, every item goes through the offline run instead.
#include <algorithm>
#include <cmath>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "core/stage_clock.h"
#include "arch/kit/lm_text_result.h"
#include "arch/kit/run_guard.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/session_compute.h"

namespace transcribe::voxtral_realtime {

namespace {

using stage_clock::now_us;

// One utterance of the batch. An item that turns invalid is not removed: it keeps its row in every
// graph, so index i means the same input from the front end to the results.
struct Item {
    bool valid = true;
    // Reported only when valid is false. The default covers null, empty and too short input; only
    // the position cap check replaces it.
    transcribe_status status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // Stored bin by bin: bin b of frame f is at b * frames + f.
    std::vector<float> mel;
    int32_t frames = 0;
    // How many decoder positions have an audio embedding. It bounds generation, because a step at
    // position p needs row p of embeds.
    int32_t n_tok = 0;
    // n_tok rows of dec_hidden floats, copied off the encoder graph so that they outlive it.
    std::vector<float> embeds;
    // The newest token, not yet fed to the decoder; the next step takes it as input.
    int32_t last = 0;
    // The position at which last will be fed. It also serves as its KV slot and as its row in
    // embeds.
    int32_t pos = 0;
    std::vector<int32_t> generated;
};

transcribe_status fail(transcribe_status st, const char * msg) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", msg);
    return st;
}

// Allocates gf on the session's scheduler. The reset drops the previous graph's allocation, so
// that graph's outputs must be read back before this call and the new graph's inputs uploaded
// after it.
bool place(Session & s, const Model & m, ggml_cgraph * gf) {
    ggml_backend_sched_reset(s.sched);
    (void)m;
    return alloc_sched_graph(s.sched, gf, k_tag, __LINE__, -1);
}

// Decodes greedily with one reusable step graph; only the input data changes between steps. It
// expects the prefill to have filled slots 0..pos-1 and set last and pos for all items. Finished
// and invalid items still ride along in their rows, and their outputs are ignored. Item 0's loop
// ends with the slowest item's, when no item needs another step.
transcribe_status step_loop(Session & s, const StepBuildBatched & g, int32_t B, int32_t n_kv, int32_t eos, int32_t H,
                            std::vector<Item> & items) {
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    std::vector<uint8_t> done(static_cast<size_t>(B));
    // One row of n_kv entries per item, added to the attention scores: minus infinity hides a
    // slot, zero shows it.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv) * B, ggml_fp32_to_fp16(-INFINITY));
    for (int32_t i = 0; i < B; ++i) {
        Item & it = items[static_cast<size_t>(i)];
        // An item whose first token from the prefill was already eos is finished before the loop
        // starts.
        done[static_cast<size_t>(i)] = !it.valid || it.last == eos || it.pos >= it.n_tok;
        if (it.valid && it.pos >= 0) {
            // Opens slots 0 to pos inclusive, because the step also attends to the slot it writes
            // itself. With pos 5 and n_kv 8 six entries become zero and two stay hidden.
            std::fill(mask.begin() + static_cast<ptrdiff_t>(i) * n_kv,
                      mask.begin() + static_cast<ptrdiff_t>(i) * n_kv + std::min(it.pos, n_kv - 1) + 1, zero);
        }
    }
    std::vector<int32_t> ids(static_cast<size_t>(B)), positions(static_cast<size_t>(B)), argmax(static_cast<size_t>(B));
    std::vector<int64_t> slots(static_cast<size_t>(B));
    std::vector<float> audio(static_cast<size_t>(B) * H);
    for (;;) {
        // Asked once per step. An abort here leaves run_batch before it has stored a result for
        // this batch.
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        for (int32_t i = 0; i < B; ++i) {
            const Item & it = items[static_cast<size_t>(i)];
            ids[static_cast<size_t>(i)] = it.last;
            positions[static_cast<size_t>(i)] = it.pos;
            // Live items all start at the prompt length and advance together, and the loop ends
            // once the longest runs out of audio, so no slot written here reaches n_kv.
            slots[static_cast<size_t>(i)] = it.pos;
            float * row = audio.data() + static_cast<size_t>(i) * H;
            if (it.valid && it.n_tok > 0) {
                // A finished item may stand at pos == n_tok, one past its last row. With n_tok 50
                // and pos 50 this picks row 49, which keeps the copy inside embeds.
                const int32_t r = std::min(it.pos, std::max(it.n_tok, 1) - 1);
                std::copy(it.embeds.begin() + static_cast<ptrdiff_t>(r) * H,
                          it.embeds.begin() + static_cast<ptrdiff_t>(r + 1) * H, row);
            } else {
                // The row buffer is reused between steps and an invalid item has no embeddings to
                // copy, so its row is set to silence in embedding space.
                std::fill(row, row + H, 0.0f);
            }
        }
        ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
        ggml_backend_tensor_set(g.audio, audio.data(), 0, audio.size() * sizeof(float));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        configure_session_threads(s, s.n_threads);
        if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
            return fail(TRANSCRIBE_STATUS_BACKEND_ERROR, "voxtral_realtime run_batch: step compute failed");
        }
        ggml_backend_tensor_get(g.argmax, argmax.data(), 0, argmax.size() * sizeof(int32_t));
        bool active = false;
        for (int32_t i = 0; i < B; ++i) {
            Item & it = items[static_cast<size_t>(i)];
            if (!it.valid || done[static_cast<size_t>(i)]) continue;
            const int32_t t = argmax[static_cast<size_t>(i)];
            // The step fed position pos and predicted the token after it, so the prediction
            // becomes the input of pos + 1.
            it.last = t;
            ++it.pos;
            // Here eos ends the item without joining its text, and its pos stays frozen from now
            // on.
            if (t == eos) {
                done[static_cast<size_t>(i)] = 1;
                continue;
            }
            it.generated.push_back(t);
            // Another step needs an audio row at the new position. With a prompt of 39 and n_tok
            // 42 the steps run at 39, 40 and 41; together with the prefill's token that gives at
            // most four tokens.
            if (it.pos < it.n_tok) {
                active = true;
                // The mask grows by one entry per live item and step: the slot which the next step
                // will write.
                if (it.pos < n_kv) mask[static_cast<size_t>(i) * n_kv + it.pos] = zero;
            } else {
                done[static_cast<size_t>(i)] = 1;
            }
        }
        // Tested after the compute, so one step runs even if all items were finished on entry.
        if (!active) return TRANSCRIBE_STATUS_OK;
    }
}

}  // namespace

// Runs the items one after another through the offline run. A failed item gets a result carrying
// its status and the loop goes on, so the return value is OK unless a stop was asked for; then the
// items not yet reached have no result.
transcribe_status run_batch_serial(transcribe_session * session, const float * const * pcm, const int32_t * n_samples,
                                   int32_t n, const transcribe_run_params * params) {
    auto & s = static_cast<Session &>(*session);
    for (int32_t i = 0; i < n; ++i) {
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        // Unusable input still adds a result, which keeps results aligned with the input order.
        if (!pcm[i] || n_samples[i] < 1) {
            transcribe_session::ResultSet r;
            r.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            s.results.push_back(r);
            continue;
        }
        // All items share the session's single current result, so it is cleared before the run and
        // captured right after it, before the next item overwrites it.
        s.clear_result();
        const transcribe_status st = run(&s, pcm[i], n_samples[i], params);
        if (st == TRANSCRIBE_STATUS_OK) {
            s.results.push_back(s.capture_result(TRANSCRIBE_STATUS_OK));
        } else {
            transcribe_session::ResultSet r;
            r.status = st;
            s.results.push_back(r);
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

// Two kinds of failure are kept apart. A problem with one item marks only that item, whose status
// ends up in its own result while the call returns OK. A failed graph, allocation or cache ends
// the whole call with an error and stores no results.
transcribe_status run_batch(transcribe_session * session, const float * const * pcm, const int32_t * n_samples, int32_t B,
                            const transcribe_run_params * params) {
    if (!kit::session_of(session, arch)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto & s = static_cast<Session &>(*session);
    const auto & m = static_cast<const Model &>(*s.model);
    const HParams & hp = m.hp;
    if (m.plan.backends.empty() || !m.mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (B <= 0) return TRANSCRIBE_STATUS_OK;
    // The batched graph builders return an empty graph without flash attention, so this test has
    // to come before any of them.
    if (!s.dec_flash || debug::enabled() || B == 1) return run_batch_serial(session, pcm, n_samples, B, params);
    debug::init();
    const int32_t H = hp.dec_hidden, L = m.sp.n_left_pad, M = hp.enc_num_mel_bins, eos = m.sp.eos;
    const int64_t T = hp.token_samples();

    // 1. Front end per item.
    const int64_t t0 = now_us();
    std::vector<Item> items(static_cast<size_t>(B));
    int32_t max_frames = 0;
    for (int32_t i = 0; i < B; ++i) {
        Item & it = items[static_cast<size_t>(i)];
        if (!pcm[i] || n_samples[i] < 1) {
            it.valid = false;
            continue;
        }
        // Rounds up to whole tokens: if a token spanned 1280 samples, 2000 samples would give
        // (2000 + 1279) / 1280 = 2.
        const int64_t n_tok_audio = (n_samples[i] + T - 1) / T;
        // Silence for the left padding, room for the audio, then silence for the delay and the
        // tail, all in whole tokens. The rest of the audio's last token stays zero too.
        std::vector<float> sig(static_cast<size_t>(T * (L + n_tok_audio + k_offline_delay + k_tail_tokens)), 0.0f);
        std::copy(pcm[i], pcm[i] + n_samples[i], sig.begin() + static_cast<ptrdiff_t>(L * T));
        int32_t bins = 0;
        // A front end failure or a bin count other than the encoder's drops just this item.
        if (m.mel->compute(sig.data(), sig.size(), it.mel, bins, it.frames, s.n_threads, 0) != 0 || bins != M) {
            it.valid = false;
            continue;
        }
        // The longest item sets the frame count of the shared encoder graph.
        max_frames = std::max(max_frames, it.frames);
    }
    const int64_t mel_us = now_us() - t0;
    // Stores one result per item with the item's own status, for the cases where nothing is left
    // to decode. The call itself still succeeds.
    auto finish_empty = [&]() {
        for (const Item & it : items) {
            transcribe_session::ResultSet r;
            r.status = it.status;
            s.results.push_back(r);
        }
        return TRANSCRIBE_STATUS_OK;
    };
    if (max_frames <= 4) return finish_empty();

    // 2. One encoder graph over all items.
    if (!ensure_session_sched(s, m.plan, 16384, k_tag)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    const int64_t t1 = now_us();
    if (!new_compute_ctx(s, 64)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    BatchedEncoderGraph eg = build_encoder_graph_batched(s.compute_ctx, m.w, hp, max_frames, B, s.enc_flash);
    if (!eg.graph || !eg.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!place(s, m, eg.graph)) {
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run_batch: encoder graph allocation failed — out of memory.");
    }
    {
        // Starts at zero, so the frames after a shorter item and the whole block of an invalid one
        // need no further filling.
        std::vector<float> mel(static_cast<size_t>(M) * max_frames * B, 0.0f);
        for (int32_t i = 0; i < B; ++i) {
            const Item & it = items[static_cast<size_t>(i)];
            if (!it.valid) continue;
            float * dst = mel.data() + static_cast<size_t>(i) * M * max_frames;
            // Transposes from bin by bin to frame by frame. With 80 bins and 10 frames, bin 2 of
            // frame 3 moves from index 23 to index 242.
            for (int32_t f = 0; f < it.frames; ++f)
                for (int32_t b = 0; b < M; ++b) dst[static_cast<size_t>(f) * M + b] = it.mel[static_cast<size_t>(b) * it.frames + f];
        }
        ggml_backend_tensor_set(eg.mel, mel.data(), 0, mel.size() * sizeof(float));
        std::vector<int32_t> pos(static_cast<size_t>(eg.T_enc));
        for (int32_t i = 0; i < eg.T_enc; ++i) pos[static_cast<size_t>(i)] = i;
        ggml_backend_tensor_set(eg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        std::vector<ggml_fp16_t> mask;
        // One mask and one set of positions serve all items, since each item starts at frame 0 and
        // padding sits only at the end.
        fill_sliding_mask(mask, eg.T_enc, eg.T_enc, 0, 0, hp.enc_sliding_window);
        ggml_backend_tensor_set(eg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    }
    configure_session_threads(s, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, eg.graph) != GGML_STATUS_SUCCESS) {
        return fail(TRANSCRIBE_STATUS_BACKEND_ERROR, "voxtral_realtime run_batch: encoder compute failed");
    }
    // Copied to the host now because compute_ada_scales and the decoder graphs reuse the same
    // scheduler.
    std::vector<float> all(static_cast<size_t>(B) * eg.n_tokens * H);
    ggml_backend_tensor_get(eg.out, all.data(), 0, all.size() * sizeof(float));
    for (int32_t i = 0; i < B; ++i) {
        Item & it = items[static_cast<size_t>(i)];
        if (!it.valid) continue;
        // Counted from the item's own frames rather than max_frames, so that tokens made of
        // padding are left out. The division drops an incomplete group: 103 frames at a factor of
        // 4 give 25 tokens.
        it.n_tok = conv_frames(it.frames) / hp.proj_downsample_factor;
        if (it.n_tok < 1) {
            it.valid = false;
            continue;
        }
        // Keeps the copy below inside this item's block of eg.n_tokens rows.
        it.n_tok = std::min(it.n_tok, eg.n_tokens);
        const float * src = all.data() + static_cast<size_t>(i) * eg.n_tokens * H;
        it.embeds.assign(src, src + static_cast<size_t>(it.n_tok) * H);
    }
    const int64_t enc_us = now_us() - t1;

    // 3. Decoder.
    const int64_t t2 = now_us();
    // Must come before the decoder graphs are built, as they take views into s.ada_scales.
    transcribe_status st = compute_ada_scales(s, m, k_offline_delay);
    if (st) return st;
    // One bos followed by L + k_offline_delay pads. With L 32 and a delay of 6 that is 39 tokens,
    // the same for every item.
    const int32_t Tp = L + k_offline_delay + 1;
    std::vector<int32_t> prompt(static_cast<size_t>(Tp), m.sp.streaming_pad);
    prompt[0] = m.sp.bos;
    int32_t max_tok = 0;
    for (int32_t i = 0; i < B; ++i) {
        Item & it = items[static_cast<size_t>(i)];
        if (!it.valid) continue;
        // The prefill consumes Tp audio rows and the first step needs row Tp, so an item must have
        // at least Tp + 1 tokens.
        if (Tp >= it.n_tok) {
            it.valid = false;
            continue;
        }
        // A cap below 1 means no limit. The status is replaced so that the caller can tell this
        // case from bad input.
        if (hp.dec_max_position_embeddings >= 1 && it.n_tok >= hp.dec_max_position_embeddings) {
            log_msg(TRANSCRIBE_LOG_ERROR,
                    "voxtral_realtime run_batch: utterance %d input too long — %d audio tokens exceed the model's "
                    "%d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                    "transcribe_capabilities.max_audio_ms.",
                    i, it.n_tok, hp.dec_max_position_embeddings);
            it.valid = false;
            it.status = TRANSCRIBE_STATUS_INPUT_TOO_LONG;
            continue;
        }
        max_tok = std::max(max_tok, it.n_tok);
    }
    // max_tok is still 0 when no item survived the checks above.
    if (max_tok <= Tp) return finish_empty();
    // Doubles from 1024 until strictly above max_tok: 1500 gives 2048, and so does 1024. The
    // coarse sizes let later batches of similar length reuse the cache.
    int64_t cap = 1024;
    while (cap <= max_tok) cap *= 2;
    // Still above max_tok after this, because items at or over the position cap were rejected.
    if (hp.dec_max_position_embeddings >= 1) cap = std::min<int64_t>(cap, hp.dec_max_position_embeddings);
    // The steps attend over the slots this batch can use, not over the whole capacity.
    const int32_t n_kv = static_cast<int32_t>(std::min<int64_t>(cap, max_tok));
    // The item count has to match exactly, as the graph builders demand n_seq == B; a larger
    // capacity than needed is fine.
    if (!s.batch_kv.k || s.batch_kv_items != B || s.batch_kv_capacity < cap) {
        s.batch_kv.free();
        // Zeroed before the allocation, so a failure does not leave sizes describing a cache that
        // is gone.
        s.batch_kv_items = s.batch_kv_capacity = 0;
        if (!causal_lm::kv_init_batched(s.batch_kv, m.plan.primary, static_cast<int32_t>(cap), hp.dec_n_kv_heads,
                                        hp.dec_head_dim, hp.dec_n_layers, B,
                                        s.kv_type == TRANSCRIBE_KV_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16)) {
            return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                        "voxtral_realtime run_batch: batched KV cache allocation failed — out of memory.");
        }
        s.batch_kv_items = B;
        s.batch_kv_capacity = static_cast<int32_t>(cap);
    }
    // A reused cache still holds the keys and values of an earlier batch.
    ggml_backend_buffer_clear(s.batch_kv.buffer, 0);
    if (!new_compute_ctx(s, 64)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    BatchedPrefillGraph pg = build_prefill_graph_batched(s.compute_ctx, m.w, hp, s.batch_kv, s.ada_scales, Tp, B, s.dec_flash);
    if (!pg.graph || !pg.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!place(s, m, pg.graph)) {
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run_batch: prefill graph allocation failed — out of memory.");
    }
    {
        // All prompts have the same length, so the first prediction is read at Tp - 1 for every
        // item.
        std::vector<int32_t> ids(static_cast<size_t>(Tp) * B), pos(static_cast<size_t>(Tp)), last(static_cast<size_t>(B), Tp - 1);
        std::vector<int64_t> slots(static_cast<size_t>(Tp) * B);
        std::vector<float> audio(static_cast<size_t>(Tp) * B * H, 0.0f);
        for (int32_t i = 0; i < B; ++i) {
            const Item & it = items[static_cast<size_t>(i)];
            for (int32_t t = 0; t < Tp; ++t) {
                ids[static_cast<size_t>(i) * Tp + t] = prompt[static_cast<size_t>(t)];
                // Slots count from 0 within each item's own sequence of the cache, not across the
                // batch.
                slots[static_cast<size_t>(i) * Tp + t] = t;
            }
            if (it.valid) {
                std::copy(it.embeds.begin(), it.embeds.begin() + static_cast<ptrdiff_t>(Tp) * H,
                          audio.begin() + static_cast<ptrdiff_t>(i) * Tp * H);
            }
        }
        for (int32_t t = 0; t < Tp; ++t) pos[static_cast<size_t>(t)] = t;
        std::vector<ggml_fp16_t> mask;
        // A window as long as the prompt cuts off nothing, which leaves a purely causal mask.
        fill_sliding_mask(mask, Tp, Tp, 0, 0, Tp);
        ggml_backend_tensor_set(pg.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.audio, audio.data(), 0, audio.size() * sizeof(float));
        ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ggml_backend_tensor_set(pg.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
        ggml_backend_tensor_set(pg.last_idx, last.data(), 0, last.size() * sizeof(int32_t));
    }
    configure_session_threads(s, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS) {
        return fail(TRANSCRIBE_STATUS_BACKEND_ERROR, "voxtral_realtime run_batch: prefill compute failed");
    }
    {
        std::vector<int32_t> first(static_cast<size_t>(B));
        ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
        for (int32_t i = 0; i < B; ++i) {
            Item & it = items[static_cast<size_t>(i)];
            // Set for invalid items as well, so that their rows in the step graph hold usable
            // token ids and slots.
            it.last = first[static_cast<size_t>(i)];
            if (it.valid) it.generated.push_back(it.last);
            it.pos = Tp;
        }
    }
    // Frees the prefill graph, whose argmax has been read. What it wrote to the KV cache stays,
    // since the cache has its own buffer.
    if (!new_compute_ctx(s, 32)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    StepBuildBatched sg = build_step_graph_batched(s.compute_ctx, m.w, hp, s.batch_kv, s.ada_scales, n_kv, B, s.dec_flash);
    if (!sg.graph || !sg.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!place(s, m, sg.graph)) {
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "voxtral_realtime run_batch: step graph allocation failed — out of memory.");
    }
    if ((st = step_loop(s, sg, B, n_kv, eos, H, items))) return st;
    const int64_t dec_us = now_us() - t2;

    // 4. Results in input order.
    int32_t n_valid = 0;
    for (const Item & it : items) n_valid += it.valid ? 1 : 0;
    // The times were measured for the whole batch and are split evenly: 900 us over 3 valid items
    // is 300 each.
    n_valid = std::max(n_valid, 1);
    for (int32_t i = 0; i < B; ++i) {
        const Item & it = items[static_cast<size_t>(i)];
        transcribe_session::ResultSet r;
        if (!it.valid) {
            r.status = it.status;
            s.results.push_back(r);
            continue;
        }
        // Passes the caller's sample count, not that of the padded signal.
        kit::plain_text_result(r, m.tok.decode(it.generated.data(), static_cast<int32_t>(it.generated.size())),
                               detok_generated(m, it.generated), n_samples[i], hp.sample_rate);
        r.status = TRANSCRIBE_STATUS_OK;
        r.mel_us = mel_us / n_valid;
        r.encode_us = enc_us / n_valid;
        r.decode_us = dec_us / n_valid;
        s.results.push_back(r);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::voxtral_realtime
