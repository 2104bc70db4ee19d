// The voxtral_realtime offline run: the whole padded signal through the
// front end and the encoder at once, the prompt of pads, then one token per
// audio position with the fixed delay of 30 tokens, greedily, either one
// step graph per position or one verification graph per group of
// speculative proposals (which commits exactly what the steps would).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "arch/voxtral_realtime/voxtral_realtime.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/sample_time.h"
#include "arch/kit/try.h"
#include "audio_lm/whole_text.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/session_compute.h"

namespace transcribe::voxtral_realtime {

namespace {

using stage_clock::now_us;

// Returns the lowest index that holds the maximum, because the strict comparison keeps the earlier
// of two equal values: {1, 3, 3} gives 1. An empty vector gives 0.
int32_t first_max(const std::vector<float> & v) {
    size_t best = 0;
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i] > v[best]) best = i;
    return static_cast<int32_t>(best);
}

// Logs the message and hands the same status back, so a caller can report and return in one
// statement.
transcribe_status fail(transcribe_status st, const char * msg) {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", msg);
    return st;
}

// Resets the scheduler and places the graph on it.
bool place(Session & s, const Model & m, ggml_cgraph * gf) {
    // A false result covers both a scheduler that could not be made and a graph that could not be
    // allocated. Callers must place a graph before they set its inputs, since the tensors have no
    // memory until then.
    if (!ensure_session_sched(s, m.plan, 16384, k_tag)) return false;
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, gf, k_tag, __LINE__, -1);
}

// Runs the graph that place() last put on the scheduler. A result other than success becomes a
// backend error with the caller's message.
transcribe_status compute(Session & s, ggml_cgraph * gf, const char * msg) {
    configure_session_threads(s, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, gf) != GGML_STATUS_SUCCESS) {
        return fail(TRANSCRIBE_STATUS_BACKEND_ERROR, msg);
    }
    return TRANSCRIBE_STATUS_OK;
}

// Reuses the sliding-window mask with a window as long as the sequence, so the window never cuts
// off an earlier position and only the causal limit remains.
std::vector<ggml_fp16_t> causal_mask(int32_t T) {
    std::vector<ggml_fp16_t> mask;
    fill_sliding_mask(mask, T, T, 0, 0, T);
    return mask;
}

// Writes n consecutive positions: first = 39 and n = 3 give 39, 40, 41. The tensor must already be
// allocated and hold n 32-bit integers.
void set_positions(ggml_tensor * t, int32_t first, int32_t n) {
    std::vector<int32_t> p(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) p[static_cast<size_t>(i)] = first + i;
    ggml_backend_tensor_set(t, p.data(), 0, p.size() * sizeof(int32_t));
}

// The token sequence both decode loops extend. P is the prompt length and n_audio the number of
// audio positions. Generated token i sits at position P + i, since the first one comes from the
// prefill and is fed back at position P.
struct Decode {
    int32_t P = 0, n_audio = 0;
    std::vector<int32_t> prompt;
    std::vector<int32_t> generated;
};

// Feeds the last token at each position and reads back the next one. It needs the prompt already
// prefilled into cache slots 0 to P - 1 and the prefill's token in d.generated, whose last entry
// is read without a check.
transcribe_status decode_plain(Session & s, const Model & m, Decode & d) {
    const HParams & hp = m.hp;
    const int32_t eos = m.sp.eos, H = hp.dec_hidden;
    // One graph serves the whole loop: it is built for n_audio cache slots, and each step changes
    // only the contents of its input tensors.
    StepGraph g = build_step_graph(s.compute_ctx, m.w, hp, s.dec_kv, s.ada_scales, d.n_audio, s.dec_flash);
    if (!g.graph || !g.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!place(s, m, g.graph)) {
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "voxtral_realtime run: step graph allocation failed — out of memory.");
    }
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(d.n_audio), ggml_fp32_to_fp16(-INFINITY));
    int32_t pending = d.generated.back();
    // The prefill itself may predict the end token. It then stays in d.generated and no step runs.
    if (pending == eos) return TRANSCRIBE_STATUS_OK;
    for (int32_t pos = d.P;; ++pos) {
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        // The cache index input is 64 bits wide, so the position is copied into a wider variable.
        // Slot and position are equal here because the cache has room for the whole clip.
        const int64_t slot = pos;
        ggml_backend_tensor_set(g.id, &pending, 0, sizeof pending);
        ggml_backend_tensor_set(g.audio, s.audio_embeds.data() + static_cast<size_t>(pos) * H, 0, H * sizeof(float));
        ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
        ggml_backend_tensor_set(g.kv_idx, &slot, 0, sizeof slot);
        // The mask is kept between steps and only ever opens. The first step opens the prompt's
        // slots and its own, and each later step opens one more: with P = 39, slots 0 to 39 at
        // first, then slot 40.
        if (pos == d.P) {
            std::fill(mask.begin(), mask.begin() + d.P + 1, zero);
        } else {
            mask[static_cast<size_t>(pos)] = zero;
        }
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        const int64_t t0 = now_us();
        transcribe_status st = compute(s, g.graph, "voxtral_realtime run: step compute failed");
        if (st) return st;
        s.steps_us += now_us() - t0;
        ++s.decoder_evaluations;
        ggml_backend_tensor_get(g.argmax, &pending, 0, sizeof pending);
        // Counts the prompt and the generated tokens including the one just read, which has no
        // cache entry yet: after the step at pos = P that is P + 2.
        s.dec_kv.n_past = s.dec_kv.n_aux = pos + 2;
        if (pending == eos) break;
        d.generated.push_back(pending);
        // The token predicted at the last audio position is kept but not fed, as there is no audio
        // embedding for the position after it. The sequence can therefore reach n_audio + 1
        // tokens.
        if (pos + 1 >= d.n_audio) break;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Feeds the pending token and n_spec guesses in one graph, then keeps the predictions whose inputs
// proved right. Each round thus commits between zero and n_spec + 1 tokens. Cache entries written
// for wrong guesses need no cleanup: the next round starts at the first of those slots and writes
// over them before they are attended to.
transcribe_status decode_speculative(Session & s, const Model & m, Decode & d, int32_t n_spec) {
    const HParams & hp = m.hp;
    const int32_t eos = m.sp.eos, H = hp.dec_hidden, Tv = n_spec + 1, n_audio = d.n_audio;
    // Near the end of the clip a group reaches past the last audio position, so zero rows are
    // appended for it to read. With n_audio = 100 and n_spec = 3, a group at position 99 reads
    // rows 99 to 102.
    s.audio_embeds.resize(static_cast<size_t>(n_audio + n_spec) * H, 0.0f);
    VerifyGraph g = build_verify_graph(s.compute_ctx, m.w, hp, s.dec_kv, s.ada_scales, Tv, n_audio, s.dec_flash);
    if (!g.graph || !g.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!place(s, m, g.graph)) {
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run: verify graph allocation failed — out of memory.");
    }
    // In history the index of a token is its position, prompt included, so a position found in the
    // index can be used directly to look up what followed.
    std::vector<int32_t> history = d.prompt;
    history.push_back(d.generated.back());
    std::unordered_map<int32_t, int32_t> index;
    // Later writes replace earlier ones, which leaves each token id with its last position in the
    // prompt. The pending token is left out, else it would find itself.
    for (size_t i = 0; i < d.prompt.size(); ++i) index[d.prompt[i]] = static_cast<int32_t>(i);
    int32_t pos = d.P, pending = history.back();
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f), ninf = ggml_fp32_to_fp16(-INFINITY);
    std::vector<int32_t> ids(static_cast<size_t>(Tv)), predicted(static_cast<size_t>(Tv));
    std::vector<int64_t> slots(static_cast<size_t>(Tv));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_audio) * Tv);
    while (pending != eos && pos < n_audio) {
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        // Proposals: what followed the pending token's latest earlier occurrence.
        const auto it = index.find(pending);
        const int64_t j = it == index.end() ? -1 : it->second;
        ids[0] = pending;
        // Example: history ends in 7, 8, 9, 7 at positions 10 to 13 and the pending token is the
        // last 7. The index gives 10, so the proposals are 8, 9, 7. A fourth one would lie past
        // the end and becomes the fallback, as do all proposals when there is no earlier
        // occurrence.
        for (int32_t k = 0; k < n_spec; ++k) {
            const int64_t at = j + 1 + k;
            ids[static_cast<size_t>(k + 1)] =
                j >= 0 && at < static_cast<int64_t>(history.size()) ? history[static_cast<size_t>(at)] : k_fallback_proposal;
        }
        // The last slots may lie at or past n_audio, which is why forward_buffer sizes the cache
        // for n_audio + n_spec entries.
        for (int32_t k = 0; k < Tv; ++k) slots[static_cast<size_t>(k)] = pos + k;
        std::fill(mask.begin(), mask.end(), ninf);
        for (int32_t k = 0; k < Tv; ++k) {
            // Row k may see every slot up to its own position. The mask has only n_audio columns,
            // so the limit is capped there; without the cap a row past the end would write into
            // the next row. Predictions of the capped rows are never committed.
            const int32_t open = std::min(pos + k, n_audio - 1);
            std::fill(mask.begin() + static_cast<ptrdiff_t>(k) * n_audio,
                      mask.begin() + static_cast<ptrdiff_t>(k) * n_audio + open + 1, zero);
        }
        ggml_backend_tensor_set(g.ids, ids.data(), 0, ids.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio, s.audio_embeds.data() + static_cast<size_t>(pos) * H, 0,
                                static_cast<size_t>(Tv) * H * sizeof(float));
        set_positions(g.positions, pos, Tv);
        ggml_backend_tensor_set(g.kv_idx, slots.data(), 0, slots.size() * sizeof(int64_t));
        ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        transcribe_status st = compute(s, g.graph, "voxtral_realtime run: verify compute failed");
        if (st) return st;
        ++s.decoder_evaluations;
        ggml_backend_tensor_get(g.argmax, predicted.data(), 0, predicted.size() * sizeof(int32_t));
        int32_t accepted = 0;
        // A guess is accepted only while all before it were right and its position still has
        // audio. With inputs 7, 8, 9, 4 and predictions 8, 9, 5, two guesses hold. With n_audio =
        // 100 and pos = 98, at most one can be accepted, for position 99.
        while (accepted < n_spec && predicted[static_cast<size_t>(accepted)] == ids[static_cast<size_t>(accepted + 1)] &&
               pos + 2 + accepted <= n_audio) {
            ++accepted;
        }
        bool eos_seen = false;
        int32_t committed = 0;
        // The loop includes the row after the last accepted guess: all its inputs were right, so
        // its prediction is the true next token. In the example above 8, 9 and 5 are committed. An
        // end token stops the commit and is not stored.
        for (int32_t k = 0; k <= accepted; ++k) {
            const int32_t t = predicted[static_cast<size_t>(k)];
            if (t == eos) {
                eos_seen = true;
                break;
            }
            history.push_back(t);
            d.generated.push_back(t);
            ++committed;
        }
        // The index holds earlier occurrences only: the pending token enters
        // it now, the committed ones except the last (the next pending
        // token, which enters when it is used).
        index[pending] = pos;
        // Prediction k belongs to position pos + 1 + k. With pos = 50 and three tokens committed,
        // positions 51 and 52 enter the index and 53 becomes the pending one.
        for (int32_t k = 0; k + 1 < committed; ++k) index[predicted[static_cast<size_t>(k)]] = pos + 1 + k;
        // Nothing is committed only when the very first prediction is the end token.
        if (committed == 0) break;
        // The new pending token is the last one committed, and its position is its index in
        // history. Its cache slot is written in the next round.
        pos = static_cast<int32_t>(history.size()) - 1;
        pending = history.back();
        s.dec_kv.n_past = s.dec_kv.n_aux = static_cast<int32_t>(history.size());
        // The pending token is the last one before the end token, so the loop condition alone
        // would not notice the end.
        if (eos_seen) break;
    }
    return TRANSCRIBE_STATUS_OK;
}

// With dumps on: the whole sequence again in one prefill with every
// position's logits, for comparisons with other implementations.
transcribe_status teacher_forced_dump(Session & s, const Model & m, const Decode & d) {
    const HParams & hp = m.hp;
    const int32_t n = d.n_audio, V = hp.dec_vocab_size;
    std::vector<int32_t> seq = d.prompt;
    seq.insert(seq.end(), d.generated.begin(), d.generated.end());
    // Brings the sequence to exactly n tokens. A decode that met no end token holds n + 1, and the
    // last one, never fed, is cut off; one that ended early is filled up with token id 11.
    seq.resize(static_cast<size_t>(n), 11);
    ggml_backend_buffer_clear(s.dec_kv.buffer, 0);
    s.dec_kv.n_past = s.dec_kv.n_aux = 0;
    if (!new_compute_ctx(s, 256)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    PrefillGraph g = build_prefill_graph(s.compute_ctx, m.w, hp, s.dec_kv, s.ada_scales, n, s.dec_flash, true);
    if (!g.graph || !g.logits) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!place(s, m, g.graph)) {
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run: tail-forward graph allocation failed — out of memory.");
    }
    ggml_backend_tensor_set(g.ids, seq.data(), 0, seq.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.audio, s.audio_embeds.data(), 0, static_cast<size_t>(n) * hp.dec_hidden * sizeof(float));
    set_positions(g.positions, 0, n);
    const std::vector<ggml_fp16_t> mask = causal_mask(n);
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    transcribe_status st = compute(s, g.graph, "voxtral_realtime run: teacher-forced dump compute failed");
    if (st) return st;
    for (ggml_tensor * t : {g.token_emb, g.injected, g.block0, g.block_mid, g.block_last, g.before_head}) {
        if (t) debug::dump_tensor(ggml_get_name(t), t, "dec");
    }
    std::vector<float> row(static_cast<size_t>(V));
    const int64_t shape[1] = {V};
    // The row at P - 1 yields the first generated token, generated[0], and the row at P + 7 yields
    // generated[8]. A clip too short to have that position skips the second row.
    for (int32_t r : {d.P - 1, d.P + 7}) {
        if (r >= n) continue;
        // The logits hold V floats per position one after another, so row r begins r * V floats
        // in.
        ggml_backend_tensor_get(g.logits_all, row.data(), static_cast<size_t>(r) * V * sizeof(float), row.size() * sizeof(float));
        debug::dump_host_f32(r == d.P - 1 ? "dec.logits_raw" : "dec.logits_raw.gen8", row.data(), V, shape, 1, "dec");
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Zero selects the plain loop. A null or shorter parameter struct, a negative value and 1 all mean
// one proposal, and larger values are capped: 5 stays 5, 20 becomes 8. The size check comes first
// so that the field is not read from a struct that does not hold it.
int32_t speculation_count(const transcribe_run_params * params) {
    if (!params || params->struct_size < 68) return 1;
    const int32_t v = params->draft_tokens;
    if (v == 0) return 0;
    if (v < 0 || v == 1) return 1;
    return std::min(v, 8);
}

// Turns token ids into the text shown to the user, for offline runs and streams alike: control
// tokens are left out before decoding and white space is trimmed at both ends.
std::string detok_generated(const Model & m, const std::vector<int32_t> & ids) {
    std::vector<int32_t> kept;
    for (int32_t id : ids)
        if (!m.tok.is_control(id)) kept.push_back(id);
    const std::string text = m.tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
    const char * ws = " \t\n\v\f\r";
    const size_t a = text.find_first_not_of(ws);
    // Text of white space alone returns here, since substr would throw for a start of npos.
    if (a == std::string::npos) return std::string();
    // Both found indexes are inclusive, hence the + 1: in "  hi " the letters are at 2 and 3, so
    // two characters are taken.
    return text.substr(a, text.find_last_not_of(ws) - a + 1);
}

// Takes the clip through all stages and leaves embeddings, ids, raw text and timings in the
// session. The caller's text is assigned only when every stage has succeeded.
transcribe_status forward_buffer(Session & s, const Model & m, const float * pcm, int32_t n_samples, int32_t delay,
                                 bool dump, int32_t n_spec, std::string & text) {
    const HParams & hp = m.hp;
    if (!m.mel) return fail(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "voxtral_realtime run: model has no MelFrontend");
    const int64_t t0 = now_us();
    const int32_t H = hp.dec_hidden, L = m.sp.n_left_pad;
    const int64_t T = hp.token_samples();

    // 1. Padded signal and its features.
    const int64_t N = static_cast<int64_t>((static_cast<uint64_t>(n_samples) + static_cast<uint64_t>(T) - 1) /
                                           static_cast<uint64_t>(T));
    // The layout is L tokens of silence, the clip, silence up to the next token boundary, then the
    // delay and the tail. The tail lets the decoder go on after the speech has ended, because it
    // emits one token per audio position.
    std::vector<float> padded(static_cast<size_t>(T * (N + L + delay + k_tail_tokens)), 0.0f);
    std::copy(pcm, pcm + n_samples, padded.begin() + static_cast<ptrdiff_t>(L * T));
    int32_t bins = 0, frames = 0;
    transcribe_status st = m.mel->compute(padded.data(), padded.size(), s.mel, bins, frames, s.n_threads, 0);
    if (st) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: mel compute failed (%s)", transcribe_status_string(st));
        return st;
    }
    // The encoder input is filled row by row with this many values, so a front end that disagrees
    // with the model must stop the run here.
    if (bins != hp.enc_num_mel_bins) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: mel bins %d != %d", bins, hp.enc_num_mel_bins);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t t1 = now_us();
    s.mel_us = t1 - t0;
    if (dump) {
        const int64_t shape[2] = {bins, frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel");
    }

    // 2. Encoder over the whole signal.
    if (!ensure_session_sched(s, m.plan, 16384, k_tag)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    if (!new_compute_ctx(s, 64)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    EncoderGraph eg = build_encoder_graph(s.compute_ctx, m.w, hp, frames, s.enc_flash);
    if (!eg.graph || !eg.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!place(s, m, eg.graph)) {
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run: encoder graph allocation failed — out of memory.");
    }
    {
        // The front end stores one row per mel bin and the graph takes one row per frame, so the
        // matrix is transposed. With 100 frames and 80 bins, bin 2 of frame 5 moves from index 205
        // to 402.
        std::vector<float> fm(static_cast<size_t>(frames) * bins);
        for (int32_t f = 0; f < frames; ++f)
            for (int32_t b = 0; b < bins; ++b)
                fm[static_cast<size_t>(f) * bins + b] = s.mel[static_cast<size_t>(b) * frames + f];
        ggml_backend_tensor_set(eg.mel, fm.data(), 0, fm.size() * sizeof(float));
        set_positions(eg.positions, 0, eg.T_enc);
        std::vector<ggml_fp16_t> mask;
        fill_sliding_mask(mask, eg.T_enc, eg.T_enc, 0, 0, hp.enc_sliding_window);
        ggml_backend_tensor_set(eg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    }
    if ((st = compute(s, eg.graph, "voxtral_realtime run: encoder compute failed"))) return st;
    if (dump) {
        for (size_t l = 0; l < eg.blocks.size(); ++l) {
            char name[64];
            std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
            debug::dump_tensor(name, eg.blocks[l], "enc.block");
        }
        debug::dump_tensor("enc.embedder.out", eg.embedder_out, "enc");
        debug::dump_tensor("enc.out", eg.enc_out, "enc");
        debug::dump_tensor("proj.out", eg.proj_out, "proj");
    }
    const int32_t n_audio = eg.n_tokens;
    // The embeddings are kept in host memory because both decode loops copy out the rows of their
    // own positions.
    s.audio_embeds.resize(static_cast<size_t>(n_audio) * H);
    ggml_backend_tensor_get(eg.out, s.audio_embeds.data(), 0, s.audio_embeds.size() * sizeof(float));
    const int64_t t2 = now_us();
    s.encode_us = t2 - t1;

    // 3. Delay conditioning, prompt and bounds.
    if ((st = compute_ada_scales(s, m, delay))) return st;
    Decode d;
    d.n_audio = n_audio;
    // One start token, then a pad for each token of left padding and delay: L = 8 and a delay of
    // 30 give 39.
    d.P = 1 + L + delay;
    d.prompt.assign(static_cast<size_t>(d.P), m.sp.streaming_pad);
    d.prompt[0] = m.sp.bos;
    // Decoding starts at position P, so at least one audio position must follow the prompt.
    if (n_audio <= d.P) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", d.P, n_audio);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // The limit counts the extra token that can follow the last audio position. With a maximum of
    // 1000, 999 audio tokens pass and 1000 are refused.
    if (n_audio >= hp.dec_max_position_embeddings) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
                "transcribe_capabilities.max_audio_ms.",
                n_audio + 1, hp.dec_max_position_embeddings);
        return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
    }

    // 4. Cache: room for every position and the proposals after the last.
    if (s.dec_kv.n_ctx <= n_audio + n_spec) {
        int64_t cap = 2048;
        while (cap <= n_audio + n_spec) cap *= 2;
        s.dec_kv.free();
        if (!causal_lm::kv_init(s.dec_kv, m.plan.primary, static_cast<int32_t>(cap), hp.dec_n_kv_heads, hp.dec_head_dim,
                                hp.dec_n_layers, s.kv_type == TRANSCRIBE_KV_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16)) {
            return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "voxtral_realtime run: KV cache allocation failed — out of memory.");
        }
    }
    // A reused cache still holds the previous run's entries, so it is cleared and its counters
    // start at zero.
    ggml_backend_buffer_clear(s.dec_kv.buffer, 0);
    s.dec_kv.n_past = s.dec_kv.n_aux = 0;

    // 5. Prefill of the prompt.
    const int64_t t_prefill = now_us();
    if (!new_compute_ctx(s, 64)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    PrefillGraph pg = build_prefill_graph(s.compute_ctx, m.w, hp, s.dec_kv, s.ada_scales, d.P, s.dec_flash, false);
    if (!pg.graph || !pg.logits) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!place(s, m, pg.graph)) {
        return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                    "voxtral_realtime run: prefill graph allocation failed — out of memory.");
    }
    ggml_backend_tensor_set(pg.ids, d.prompt.data(), 0, d.prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.audio, s.audio_embeds.data(), 0, static_cast<size_t>(d.P) * H * sizeof(float));
    set_positions(pg.positions, 0, d.P);
    const std::vector<ggml_fp16_t> mask = causal_mask(d.P);
    ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if ((st = compute(s, pg.graph, "voxtral_realtime run: prefill compute failed"))) return st;
    s.dec_kv.n_past = s.dec_kv.n_aux = d.P;
    s.prompt_tokens = d.P;
    s.prefill_us = now_us() - t_prefill;
    std::vector<float> logits(static_cast<size_t>(hp.dec_vocab_size));
    ggml_backend_tensor_get(pg.logits, logits.data(), 0, logits.size() * sizeof(float));
    // The first generated token comes from the prefill, which is why both decode loops can rely on
    // d.generated having an entry.
    d.generated.push_back(first_max(logits));

    // 6. One token per audio position.
    s.decoder_evaluations = 0;
    s.steps_us = 0;
    if (!new_compute_ctx(s, 128)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    st = n_spec == 0 ? decode_plain(s, m, d) : decode_speculative(s, m, d, n_spec);
    if (st) return st;
    // Counted from the end of the encoder, so it includes the delay conditioning, the cache and
    // the prefill. It is taken before the dump pass, which would distort it.
    s.decode_us = now_us() - t2;
    if (dump && (st = teacher_forced_dump(s, m, d))) return st;

    text = detok_generated(m, d.generated);
    // The raw text keeps the control tokens and white space that detok_generated removes.
    s.raw_text = m.tok.decode(d.generated.data(), static_cast<int32_t>(d.generated.size()));
    s.offline_ids = d.generated;
    return TRANSCRIBE_STATUS_OK;
}

// Runs the checked clip through forward_buffer with the fixed offline delay and publishes the text
// as one segment.
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params) {
    TRANSCRIBE_TRY(kit::run_entry<Model>(session, arch, samples, n_samples));
    auto & s = static_cast<Session &>(*session);
    const auto & m = static_cast<const Model &>(*s.model);
    debug::init();
    std::string text;
    const transcribe_status st =
        forward_buffer(s, m, samples, n_samples, k_offline_delay, debug::enabled(), speculation_count(params), text);
    if (st) return st;
    s.has_result = true;
    // Segments of an earlier result must go before the new one is added. A failed run returns
    // above and does not reach this point.
    s.segments.clear();
    audio_lm::add_whole_text(s, text, kit::samples_ms(n_samples, m.hp.sample_rate));
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::voxtral_realtime
