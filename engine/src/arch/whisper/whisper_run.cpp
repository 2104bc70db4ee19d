// The single run: log-mel features for the whole input, then a seek loop over
// 30 s windows. Each window is encoded once and decoded under the
// temperature fallback; its tokens are cut into segments and the seek moves
// to the end of the last complete segment.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "arch/encdec/step_threads.h"
#include "arch/whisper/whisper_decode.h"
#include "arch/kit/block_dumps.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/try.h"
#include "arch/kit/out_of_memory.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/transcribe_debug.h"
#include "runtime/session_compute.h"

namespace transcribe::whisper {

namespace {

constexpr float k_neg_inf = -std::numeric_limits<float>::infinity();

// What stays fixed for one window's attempts.
struct WindowCtx {
    // The references point at objects of the current loop pass, the prompt among them, so a
    // context must not outlive its window. The generator is shared and moves on with each sampled
    // token, which makes a retry depend on the attempts before it.
    const WhisperModel & m;
    const TokenIds & ids;
    const std::vector<int32_t> & prompt;
    int32_t sot_index = 0;
    int32_t T_enc = 0;
    bool timestamps = false;
    int32_t max_initial = -1;
    bool first_window = false;
    std::mt19937 & gen;
};

// The end-of-text token is scored in sum and count but is not stored in tokens; ended_eot records
// it instead. This means count can be larger than the number of tokens, and the mean log
// probability has to be taken over count.
struct Attempt {
    std::vector<int32_t> tokens;
    std::vector<int32_t> text;
    double sum = 0.0;
    int32_t count = 0;
    bool ended_eot = false;
};

// Copies one row of logits to host memory. The offset uses the tensor's own row stride, while only
// the first V floats of the row are read.
void read_row(ggml_tensor * logits, int32_t row, int32_t V, std::vector<float> & out) {
    out.resize(static_cast<size_t>(V));
    ggml_backend_tensor_get(logits, out.data(), static_cast<size_t>(row) * logits->nb[1],
                            static_cast<size_t>(V) * sizeof(float));
}

// Cross mask rows: 0 below T_enc, -1e9 from T_enc to the row width.
void set_cross_mask(ggml_tensor * mask, int32_t T_enc) {
    if (!mask) return;
    // The width comes from the tensor and not from T_enc, because the mask may be wider than the
    // encoder output. With T_enc 5 and a width of 8, columns 0 to 4 get 0 and columns 5 to 7 are
    // shut out.
    const int64_t width = mask->ne[0];
    const int64_t rows = mask->ne[1];
    std::vector<float> v(static_cast<size_t>(width * rows));
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = 0; c < width; ++c) v[static_cast<size_t>(r * width + c)] = c < T_enc ? 0.0f : -1e9f;
    }
    ggml_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
}

void dump_decoder(const WhisperDecoderGraph & g) {
    debug::dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
    debug::dump_tensor("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
    debug::dump_tensor("dec.embed_sum", g.embed_sum, "decoder.embed_sum");
    kit::dump_block_outputs(kit::Stack::decoder, g.blocks);
    kit::dump_decoder_head(g.before_head, g.logits_raw, g.logits);
}

// One attempt at one temperature: the prompt pass, then one token per step.
// `no_speech` is computed in the first attempt only.
transcribe_status decode_attempt(WhisperSession & s, const WindowCtx & w, float temperature, bool first_attempt,
                                 float & no_speech, Attempt & a) {
    const WhisperModel & m = w.m;
    const TokenIds & ids = w.ids;
    const int32_t V = ids.vocab;
    const int32_t L = static_cast<int32_t>(w.prompt.size());
    const int32_t n_ctx = m.hp.decoder.max_target_positions;
    const bool cpu_gelu = !is_gpu_class(m.plan.primary_kind);
    // The padding is handed to the graph builder. The mask code below reads its width from the
    // tensor, so it fits whichever key length the builder chose.
    const int32_t key_pad = (m.plan.primary_kind == BACKEND_KIND_METAL && s.dec_flash) ? 32 : 1;
    WhisperPerf & perf = s.perf;
    a = Attempt{};
    // Rewinding the positions lets each attempt write over the self-attention entries of the one
    // before. The cross-attention entries are left alone, since they depend on the window's audio
    // and not on the temperature.
    s.cache.n_past = s.cache.n_past_2 = 0;
    // A decoder step is a few hundred small nodes: on the CPU every extra
    // thread costs a wake-up and a barrier per node, so the step rule keeps
    // the smaller models' decoders on one thread (see bench/whisper).
    const WhisperHParams::Decoder & dh = m.hp.decoder;
    if (is_gpu_class(m.plan.primary_kind)) {
        configure_session_threads(s, s.n_threads);
    } else {
        // The estimate is built from the layer count, the width, the two feed-forward matrices per
        // layer (hence twice d_model times ffn_dim) and the output projection over the vocabulary.
        configure_step_threads(s, attention_step_macs(dh.n_layers, dh.d_model, 2 * int64_t{dh.d_model} * dh.ffn_dim,
                                                      dh.vocab_size));
    }

    // ---- prompt pass
    int64_t t = now_us();
    if (!ensure_compute_ctx(s, 16 * k_mib)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    WhisperDecoderGraph pg = build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.cache, L, 0, w.T_enc, key_pad, false,
                                                    s.dec_flash, cpu_gelu);
    if (!pg.graph || !pg.logits_raw) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    perf.prompt_build += now_us() - t;
    t = now_us();
    // The scheduler has to be reset before another graph is allocated. Input tensors get their
    // storage from that allocation, so they can be filled only after it.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, pg.graph, "whisper", __LINE__, -1)) {
        return kit::oom("whisper run: alloc_graph failed (prompt)");
    }
    perf.prompt_alloc += now_us() - t;
    t = now_us();
    ggml_backend_tensor_set(pg.tokens, w.prompt.data(), 0, w.prompt.size() * sizeof(int32_t));
    std::vector<int32_t> pos(static_cast<size_t>(L));
    for (int32_t i = 0; i < L; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    if (pg.causal_mask) {
        const int64_t width = pg.causal_mask->ne[0];
        std::vector<float> mask(static_cast<size_t>(width * L));
        for (int32_t r = 0; r < L; ++r) {
            for (int64_t c = 0; c < width; ++c) {
                // Each position sees itself and what came before it, and padded columns stay shut.
                // With a prompt of 4 and a width of 32, row 2 opens columns 0 to 2 and closes 3 to
                // 31.
                mask[static_cast<size_t>(r * width + c)] = (c <= r && c < L) ? 0.0f : -1e9f;
            }
        }
        ggml_backend_tensor_set(pg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    set_cross_mask(pg.cross_mask, w.T_enc);
    if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS) {
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    perf.prompt_compute += now_us() - t;
    perf.prompts += 1;
    // The prompt now fills cache slots 0 to L - 1, so the first generated token goes to slot L.
    s.cache.n_past = s.cache.n_past_2 = L;
    t = now_us();
    if (first_attempt && w.first_window && debug::enabled()) dump_decoder(pg);
    std::vector<float> row;
    // The no-speech score belongs to the start-of-transcript position, which is not the last row
    // when language, task or prefix tokens follow. Later attempts use the same prompt and audio,
    // so the caller keeps the first value.
    if (first_attempt) {
        no_speech = 0.0f;
        if (ids.no_timestamps >= 1 && ids.no_timestamps <= V) {
            read_row(pg.logits_raw, w.sot_index, V, row);
            no_speech = no_speech_probability(row, ids.no_timestamps, V);
        }
    }
    // The last prompt row predicts the first new token. It is copied out here because the graph
    // built next takes over the compute context and the scheduler.
    read_row(pg.logits_raw, L - 1, V, row);
    perf.prompt_tget += now_us() - t;

    // ---- first token
    t = now_us();
    PickTimes prompt_times;
    float lp = 0.0f;
    // The flag marks the first pick of the window, while a.tokens is still empty. The steps below
    // pass false and hand over the tokens kept so far.
    int32_t cur = pick_token(row, m, ids, a.tokens, true, w.timestamps, w.max_initial, temperature, w.gen,
                             &s.sample_scratch, lp, &prompt_times);
    a.sum = lp;
    a.count = 1;
    perf.prompt_cpu += now_us() - t;
    perf.prompt_suppress += prompt_times.suppress;
    perf.prompt_ts += prompt_times.ts;
    perf.prompt_sample += prompt_times.sample;
    perf.prompt_logprob += prompt_times.logprob;

    // ---- steps: one graph for every step of the attempt (on GPU-class back
    // ends over a masked key window, on the CPU in the rows form over the
    // whole context), or a fresh one-token graph per step when the steps are
    // dumped or, on the CPU, when the plan's paths ask for the graph per step.
    // On the CPU the rows form stands in for the graph per step, so its
    // failures are reported as that path's are (the status alone).
    const bool rows = !is_gpu_class(m.plan.primary_kind);
    // Dumping needs a graph per step, so it switches the fixed graph off on every back end. The
    // plan's fixed_steps path matters only for the rows form.
    const bool fixed = !debug::enabled() && !(rows && !m.plan.paths.fixed_steps);
    WhisperStepGraph sg;
    std::vector<ggml_fp16_t> step_mask;
    int32_t max_n_kv = n_ctx;
    if (fixed) {
        // The key window is the smallest power of two from 256 up that holds the prompt and 256
        // new tokens, capped at the context. A prompt of 4 needs 260 slots, so P becomes 512, and
        // a context of 448 cuts it to 448.
        int32_t P = 256;
        while (P < L + 256) P *= 2;
        max_n_kv = rows ? n_ctx : std::min(P, n_ctx);
        t = now_us();
        if (!ensure_compute_ctx(s, 8 * k_mib)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        sg = build_step_graph(s.compute_ctx, m.w, m.hp, s.cache, max_n_kv, w.T_enc, s.dec_flash, cpu_gelu, rows,
                              m.plan.paths);
        if (!sg.graph || !sg.logits) {
            if (!rows) log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: build_step_graph failed");
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        perf.step_build += now_us() - t;
        t = now_us();
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, sg.graph, "whisper", __LINE__, -1)) {
            if (!rows) log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: sched_alloc_graph failed (step)");
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        perf.step_alloc += now_us() - t;
        if (sg.mask) {
            // All slots start closed except those the prompt has filled. Each step then opens its
            // own slot, so the fixed-size graph does not attend to cache entries left over from an
            // earlier attempt.
            step_mask.assign(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(k_neg_inf));
            for (int32_t i = 0; i < L && i < max_n_kv; ++i) step_mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
        }
        // This graph lives through the whole attempt, so its cross mask is written once here and
        // not in each step.
        set_cross_mask(sg.cross_mask, w.T_enc);
    }

    // On the CPU the fixed step's thread count is timed: one thread or the session's.
    std::optional<encdec::StepThreads> step_threads;
    if (fixed && rows) {
        step_threads.emplace(s, attention_step_macs(dh.n_layers, dh.d_model, 2 * int64_t{dh.d_model} * dh.ffn_dim,
                                                    dh.vocab_size));
    }
    int32_t steps = 0;
    for (;;) {
        // The test stands ahead of the push, so end of text does not enter the tokens; its log
        // probability was already added when it was picked.
        if (cur == ids.eot) {
            a.ended_eot = true;
            break;
        }
        // Asked once per token, which bounds how long a stop can wait: at most about one decoder
        // step after the prompt pass.
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        a.tokens.push_back(cur);
        if (ids.is_text(cur)) a.text.push_back(cur);
        const int32_t n_past = s.cache.n_past;
        // The token just kept needs slot n_past to be decoded further. With the context full it
        // stays in the result, but no successor can be computed.
        if (n_past >= n_ctx) break;
        if (fixed && n_past >= max_n_kv) {
            log_msg(TRANSCRIBE_LOG_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", max_n_kv, n_past);
            break;
        }
        ggml_tensor * logits = nullptr;
        if (fixed) {
            t = now_us();
            // The graph is the same in each step; only the token, its position, the cache slot and
            // the mask change. The slot is widened to 64 bits because sizeof slot sets the number
            // of bytes written to the index tensor.
            const int64_t slot = n_past;
            ggml_backend_tensor_set(sg.token, &cur, 0, sizeof cur);
            ggml_backend_tensor_set(sg.position, &n_past, 0, sizeof n_past);
            ggml_backend_tensor_set(sg.kv_idx, &slot, 0, sizeof slot);
            if (sg.mask) {
                // The token attends to itself as well, so its own slot must be open before the
                // graph runs.
                step_mask[static_cast<size_t>(n_past)] = ggml_fp32_to_fp16(0.0f);
                ggml_backend_tensor_set(sg.mask, step_mask.data(), 0, step_mask.size() * sizeof(ggml_fp16_t));
            }
            if (step_threads) step_threads->before_step();
            // The clock for the thread choice starts after the inputs are written, so it times the
            // computation alone, unlike perf.step_compute.
            const int64_t t_compute = now_us();
            if (ggml_backend_sched_graph_compute(s.sched, sg.graph) != GGML_STATUS_SUCCESS) {
                return TRANSCRIBE_STATUS_BACKEND_ERROR;
            }
            if (step_threads) step_threads->after_step(now_us() - t_compute);
            perf.step_compute += now_us() - t;
            logits = sg.logits;
        } else {
            // Here the graph is built, allocated and filled anew for each token. Its logits stay
            // readable only until the next pass resets the scheduler, so the row is copied out
            // below in the same pass.
            t = now_us();
            if (!ensure_compute_ctx(s, 4 * k_mib)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
            WhisperDecoderGraph g = build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.cache, 1, n_past, w.T_enc,
                                                           key_pad, true, s.dec_flash, cpu_gelu);
            if (!g.graph || !g.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
            perf.step_build += now_us() - t;
            t = now_us();
            ggml_backend_sched_reset(s.sched);
            if (!alloc_sched_graph(s.sched, g.graph, "whisper", __LINE__, -1)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
            perf.step_alloc += now_us() - t;
            t = now_us();
            ggml_backend_tensor_set(g.tokens, &cur, 0, sizeof cur);
            ggml_backend_tensor_set(g.positions, &n_past, 0, sizeof n_past);
            if (g.causal_mask) {
                std::vector<float> mask(static_cast<size_t>(g.causal_mask->ne[0]));
                // The single query row sees slots 0 to n_past, which takes in the token being
                // decoded; wider columns are padding.
                for (size_t c = 0; c < mask.size(); ++c) mask[c] = static_cast<int32_t>(c) <= n_past ? 0.0f : -1e9f;
                ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
            }
            set_cross_mask(g.cross_mask, w.T_enc);
            if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
                return TRANSCRIBE_STATUS_BACKEND_ERROR;
            }
            perf.step_compute += now_us() - t;
            if (first_attempt && w.first_window && steps + 1 == 20 && debug::enabled()) {
                debug::dump_tensor("dec.logits_raw.gen20", g.out, "decoder.logits_raw.gen20");
            }
            logits = g.out;
        }
        t = now_us();
        read_row(logits, 0, V, row);
        perf.step_tget += now_us() - t;
        // The position moves on only after a successful computation, so n_past counts the slots
        // that really hold a decoded token.
        s.cache.n_past = s.cache.n_past_2 = n_past + 1;
        perf.steps += 1;

        t = now_us();
        PickTimes times;
        const int32_t next = pick_token(row, m, ids, a.tokens, false, w.timestamps, w.max_initial, temperature, w.gen,
                                        &s.sample_scratch, lp, &times);
        a.sum += lp;
        a.count += 1;
        perf.step_cpu += now_us() - t;
        perf.step_suppress += times.suppress;
        perf.step_ts += times.ts;
        perf.step_sample += times.sample;
        perf.step_logprob += times.logprob;
        // The first pick came from the prompt pass, so at this limit tokens holds 256 entries
        // while count is 257. The loop ends before the last pick is compared with end of text, so
        // ended_eot stays false.
        if (++steps >= 256) break;  // the 256th pick is scored, not kept
        cur = next;
    }
    return TRANSCRIBE_STATUS_OK;
}

void print_perf(const WhisperPerf & p) {
    auto ms = [](int64_t us) { return static_cast<double>(us) / 1000.0; };
    // Guards the averages for a run without a single step, for instance when the first pick was
    // already end of text.
    auto avg = [](int64_t us, int32_t n) { return n > 0 ? static_cast<double>(us) / n : 0.0; };
    log_msg(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", p.chunks, p.encs,
            p.crosses, p.prompts, p.steps);
    log_msg(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
            ms(p.enc_build + p.enc_alloc + p.enc_compute + p.enc_tget), ms(p.enc_build), ms(p.enc_alloc),
            ms(p.enc_compute), ms(p.enc_tget));
    log_msg(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
            ms(p.cross_build + p.cross_alloc + p.cross_compute), ms(p.cross_build), ms(p.cross_alloc),
            ms(p.cross_compute));
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
            ms(p.prompt_build + p.prompt_alloc + p.prompt_compute + p.prompt_tget + p.prompt_cpu), ms(p.prompt_build),
            ms(p.prompt_alloc), ms(p.prompt_compute), ms(p.prompt_tget), ms(p.prompt_cpu));
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
            ms(p.step_build + p.step_alloc + p.step_compute + p.step_tget + p.step_cpu), ms(p.step_build),
            ms(p.step_alloc), ms(p.step_compute), ms(p.step_tget), ms(p.step_cpu));
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
            avg(p.step_build, p.steps), avg(p.step_alloc, p.steps), avg(p.step_compute, p.steps),
            avg(p.step_tget, p.steps), avg(p.step_cpu, p.steps));
    // The split of the CPU time is printed only if the switch's value contains "cpu" or "all";
    // other values stop after the lines above.
    const char * sw = switches::perf_debug.value();
    const std::string v = sw ? sw : "";
    if (v.find("cpu") == std::string::npos && v.find("all") == std::string::npos) return;
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
            ms(p.prompt_suppress), ms(p.prompt_ts), ms(p.prompt_sample), ms(p.prompt_logprob));
    log_msg(TRANSCRIBE_LOG_DEBUG,
            "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
            ms(p.step_suppress), ms(p.step_ts), ms(p.step_sample), ms(p.step_logprob));
    log_msg(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
            avg(p.step_suppress, p.steps), avg(p.step_ts, p.steps), avg(p.step_sample, p.steps),
            avg(p.step_logprob, p.steps));
}

// The cache for this window in the single-run layout.
bool ensure_single_cache(WhisperSession & s, const WhisperModel & m, int32_t T_enc) {
    const int32_t n_ctx = m.hp.decoder.max_target_positions;
    const ggml_type type = kv_element_type(s, m);
    // The cache is kept across windows and runs while its layout still matches. A batch run's
    // cache, another encoder length or another element type forces a new one, because the graphs
    // are built for these shapes.
    if (s.cache.buffer && s.cache.batch == 1 && s.cache.n_ctx == n_ctx && s.cache.T_enc == T_enc &&
        s.cache.self_k->type == type) {
        return true;
    }
    // The old buffers are given back first, so that two caches do not have to fit in memory at
    // once.
    s.cache.free();
    return kv_cache_init(s.cache, m.plan.primary, n_ctx, T_enc, m.hp.decoder.d_model, m.hp.decoder.n_layers, type);
}

// Projects the encoder output into the cross-attention keys and values of the cache. It runs once
// per window, after the encoder and ensure_single_cache, and the attempts of that window then read
// the same entries.
transcribe_status compute_cross(WhisperSession & s, const WhisperModel & m, int32_t T_enc) {
    int64_t t = now_us();
    if (!ensure_compute_ctx(s, 8 * k_mib)) {
        return kit::oom("whisper run: ggml_init for cross_kv failed");
    }
    WhisperDecoderGraph g = build_cross_kv_graph(s.compute_ctx, m.w, m.hp, s.cache, s.enc_out.tensor, T_enc);
    if (!g.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    s.perf.cross_build += now_us() - t;
    t = now_us();
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "whisper", __LINE__, -1)) {
        return kit::oom("whisper run: alloc_graph failed (cross_kv)");
    }
    s.perf.cross_alloc += now_us() - t;
    t = now_us();
    // The attempts of the window before may have left the session on the decoder's smaller thread
    // count, so the count is set again for this heavier graph.
    configure_session_threads(s, s.n_threads);
    const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (cs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: cross_kv compute failed (%d)", static_cast<int>(cs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.perf.cross_compute += now_us() - t;
    s.perf.crosses += 1;
    // Set only after the computation has succeeded, so a failed pass does not mark the entries as
    // filled.
    s.cache.cross_ready = true;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Encodes and decodes one window after another and carries three things between them: the seek
// position, the prompt history and the words not yet settled. A stop request still closes the
// result with what has been decoded, while other failures return without that step.
transcribe_status whisper_run(transcribe_session * session, const float * samples, int32_t n_samples,
                              const transcribe_run_params * params) {
    // ---- entry checks and front end
    TRANSCRIBE_TRY(kit::run_entry<WhisperModel>(session, arch, samples, n_samples));
    // The casts rely on the entry check above having accepted the session and its model.
    auto & s = static_cast<WhisperSession &>(*session);
    const auto & m = static_cast<const WhisperModel &>(*s.model);
    debug::init();
    s.perf = WhisperPerf{};
    s.mel_us = s.encode_us = s.decode_us = 0;
    if (!m.mel) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const int64_t t_mel = now_us();
    const int32_t WF = window_frames(m);
    const int32_t WS = window_samples(m);
    const int32_t M = m.hp.encoder.num_mel_bins;
    const bool short_form = n_samples <= WS;
    std::vector<float> feats;
    int32_t n_mels = 0, n_frames = 0;
    transcribe_status st;
    if (short_form) {
        // Padding with silence to a full window gives the front end the length it needs to produce
        // exactly WF frames, which is checked below. Longer input goes in unpadded, and its last
        // window is filled up with zeros in the loop.
        std::vector<float> padded(static_cast<size_t>(WS), 0.0f);
        std::copy(samples, samples + n_samples, padded.begin());
        st = m.mel->compute(padded.data(), padded.size(), feats, n_mels, n_frames, 0, 0);
    } else {
        st = m.mel->compute(samples, static_cast<size_t>(n_samples), feats, n_mels, n_frames, 0, 0);
    }
    if (st != TRANSCRIBE_STATUS_OK) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: MelFrontend::compute failed (%d)", st);
        return st;
    }
    if (n_mels != M) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: mel n_mels %d != expected %d", n_mels, M);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (short_form && n_frames != WF) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: short-form mel has %d frames, expected %d", n_frames, WF);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // The front end returns one run of frames per mel bin; this turns it into one run of bins per
    // frame. A window then becomes a single contiguous block that starts at seek * M.
    s.mel.assign(static_cast<size_t>(n_frames) * static_cast<size_t>(M), 0.0f);
    for (int32_t b = 0; b < M; ++b) {
        for (int32_t f = 0; f < n_frames; ++f) {
            s.mel[static_cast<size_t>(f) * M + b] = feats[static_cast<size_t>(b) * n_frames + f];
        }
    }
    s.mel_us = now_us() - t_mel;
    if (n_frames < 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    // ---- run options
    const int32_t ts_kind = params ? params->timestamps : TRANSCRIBE_TIMESTAMPS_NONE;
    if (ts_kind == TRANSCRIBE_TIMESTAMPS_WORD) return TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMPS;
    const bool has_prefix = params && params->prefix && *params->prefix;
    // AUTO gives segment timestamps unless the caller supplies a prefix. An explicit SEGMENT
    // request keeps them even with one.
    const bool timestamps =
        ts_kind == TRANSCRIBE_TIMESTAMPS_SEGMENT || (ts_kind == TRANSCRIBE_TIMESTAMPS_AUTO && !has_prefix);
    const bool multilingual = m.caps.lang_detect;
    const int32_t task = params ? params->task : TRANSCRIBE_TASK_TRANSCRIBE;
    int32_t task_token = -1;
    // Only multilingual models have a task token in the prompt. For the others task_token stays -1
    // and is not pushed, so a translate request has to be refused here.
    if (multilingual) {
        task_token = task == TRANSCRIBE_TASK_TRANSLATE ? m.hp.translate_token_id : m.hp.transcribe_token_id;
        if (task_token < 0) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    } else if (task == TRANSCRIBE_TASK_TRANSLATE) {
        log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: this model does not support translate (non-multilingual variant)");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    int32_t lang_token = -1;
    const char * language = params ? params->language : nullptr;
    if (language && *language) {
        if (!multilingual) {
            if (std::strcmp(language, "en") != 0) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                        language);
                return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            }
        } else {
            const auto it = std::find(m.lang_codes.begin(), m.lang_codes.end(), std::string(language));
            // Codes and tokens are parallel lists. The index is checked against the token list
            // too, in case that one is shorter; a code without a token is treated as unknown.
            const size_t i = static_cast<size_t>(it - m.lang_codes.begin());
            if (it != m.lang_codes.end() && i < m.lang_tokens.size()) lang_token = m.lang_tokens[i];
            if (lang_token < 0) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        "whisper run: language '%s' not in model's language table — cannot build decoder prompt",
                        language);
                return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            }
        }
    }
    // Results are appended during the run, so the segments and traces of an earlier run must be
    // gone before the first window.
    s.clear_result();
    s.traces.clear();

    // ---- extension, generator and prompt pieces
    st = transcribe_ext_check(params ? params->ext : nullptr, TRANSCRIBE_EXT_KIND_WHRN,
                              sizeof(transcribe_whisper_run_ext));
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const transcribe_whisper_run_ext ext = run_extension(params);
    std::mt19937 gen = make_generator(ext.seed);
    PromptPieces pieces;
    st = prepare_prompt_pieces(m, params, ext, pieces);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The raw token list starts with the prefix, whereas text_tokens does not: the full text holds
    // only what the model added.
    std::vector<int32_t> all_tokens = pieces.prefix_ids;
    std::vector<int32_t> text_tokens;
    // The words after the last complete segment of the latest window, which
    // the next window says again; a run that stops before it keeps them.
    std::vector<int32_t> unsaid;
    const std::vector<float> temps = temperature_schedule(ext);
    const int32_t max_initial = max_initial_index(ext);
    const TokenIds ids = TokenIds::of(m);
    const int32_t n_ctx = m.hp.decoder.max_target_positions;

    int64_t t_dec = -1;
    // Builds the session's result from the tokens gathered so far. It appends unsaid to
    // text_tokens without clearing it, so it may run only once per run, just before a return.
    auto finalise = [&] {
        // A stop before the first window was encoded leaves t_dec at -1, and the decode time is
        // then 0.
        s.decode_us = t_dec >= 0 ? now_us() - t_dec : 0;
        text_tokens.insert(text_tokens.end(), unsaid.begin(), unsaid.end());
        s.full_text = trim_blanks(m.tok.decode(text_tokens.data(), static_cast<int32_t>(text_tokens.size())));
        // Without timestamps the whole text is given as one segment with no times set.
        if (!timestamps) {
            transcribe_session::SegmentEntry seg;
            seg.text = s.full_text;
            s.segments.push_back(seg);
        }
        s.raw_text = whisper_decode_raw(m.tok, all_tokens, ids.ts_begin);
        s.timestamp_kind = timestamps ? TRANSCRIBE_TIMESTAMPS_SEGMENT : TRANSCRIBE_TIMESTAMPS_NONE;
        s.has_result = true;
        if (switches::perf_debug.on()) print_perf(s.perf);
    };

    // ---- the window loop
    // A short input is padded to one window before the front end; the
    // windows go only as far as its audio, and no segment reaches past it.
    const int32_t audio_frames =
        short_form ? static_cast<int32_t>(std::min<int64_t>(
                         n_frames, (static_cast<int64_t>(n_samples) * WF + WS - 1) / WS))
                   : n_frames;
    const int64_t audio_ms = static_cast<int64_t>(n_samples) * 1000 / 16000;
    std::vector<float> window(static_cast<size_t>(WF) * static_cast<size_t>(M));
    // Starts as the caller's wish and is worked out again after each window from the temperature
    // that was needed.
    bool conditioning = ext.condition_on_prev_tokens;
    int32_t seek = 0;
    // The bound counts frames of real audio, rounded up. One second, or 16000 samples, gives 100
    // of the 3000 frames of a 30 s window, so the loop does not go on into the padding.
    for (int32_t index = 0; seek < audio_frames; ++index) {
        if (kit::stop_asked(s)) {
            finalise();
            return TRANSCRIBE_STATUS_ABORTED;
        }
        s.perf.chunks += 1;
        const bool first = index == 0;
        // At least 1, because seek is below audio_frames, which is not above n_frames. The zero
        // fill before the copy clears what the previous window left behind the end of a short last
        // one.
        const int32_t copied = std::min(WF, n_frames - seek);
        std::fill(window.begin(), window.end(), 0.0f);
        std::copy(s.mel.begin() + static_cast<std::ptrdiff_t>(seek) * M,
                  s.mel.begin() + static_cast<std::ptrdiff_t>(seek + copied) * M, window.begin());

        const int64_t t_enc = now_us();
        int32_t T_enc = 0;
        st = run_whisper_encoder_on_window(s, m, window.data(), M, WF, first, T_enc);
        if (st != TRANSCRIBE_STATUS_OK) return st;
        // encode_us covers the first window's encoder alone. The decode clock starts right after
        // it, so the encoding of later windows counts as decode time.
        if (first) {
            s.encode_us = now_us() - t_enc;
            t_dec = now_us();
        }

        // Detection runs on the first window only, and only if the caller named no language. The
        // token found then stays in lang_token for the rest of the run.
        if (first && multilingual && lang_token < 0 && !m.lang_codes.empty()) {
            copy_encoder_output(s, s.enc_host);
            std::string code;
            st = detect_language(s, m, s.enc_host, T_enc, lang_token, code);
            if (st != TRANSCRIBE_STATUS_OK) return st;
            if (lang_token >= 0) s.language = code;
        }
        if (multilingual && lang_token < 0) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: could not resolve a decoder language token");
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }

        // The decoder prompt: prompt part, start of transcript, language and task, no-timestamps, prefix.
        std::vector<int32_t> prompt = window_prompt_part(m, pieces, first, conditioning);
        // Remembers where the start of transcript lands, because the no-speech score is read at
        // that row. A prompt part of 5 tokens puts it at index 5; with none it is 0.
        const int32_t sot_index = static_cast<int32_t>(prompt.size());
        prompt.push_back(ids.sot);
        if (multilingual) {
            prompt.push_back(lang_token);
            prompt.push_back(task_token);
        }
        if (!timestamps) prompt.push_back(ids.no_timestamps);
        // The prefix is spoken at the start of the audio, so it belongs to the first window only.
        if (first) prompt.insert(prompt.end(), pieces.prefix_ids.begin(), pieces.prefix_ids.end());
        // Equality is refused as well: a prompt that fills the context would leave no slot for a
        // generated token.
        if (static_cast<int64_t>(prompt.size()) >= n_ctx) {
            log_msg(TRANSCRIBE_LOG_ERROR, "whisper run: prefix length %d exceeds decoder context %lld",
                    static_cast<int32_t>(prompt.size()), static_cast<long long>(n_ctx));
            return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
        }

        // The order matters: the cache must have the right shape for T_enc before the cross pass
        // writes into it, and both must be done before the first attempt.
        if (!ensure_single_cache(s, m, T_enc)) {
            return kit::oom("whisper run: KV cache init failed");
        }
        st = compute_cross(s, m, T_enc);
        if (st != TRANSCRIBE_STATUS_OK) return st;

        // ---- attempts under the temperature schedule
        const WindowCtx wctx{m, ids, prompt, sot_index, T_enc, timestamps, max_initial, first, gen};
        Attempt kept;
        float no_speech = 0.0f, kept_ratio = 0.0f, kept_avg = k_neg_inf, kept_temp = temps[0];
        int32_t kept_index = 0;
        bool skipped = false;
        // Each attempt replaces the one before, so if no temperature passes the tests, the last
        // one is kept and not the best. The schedule must hold at least one entry, since temps[0]
        // is read above.
        for (size_t ti = 0; ti < temps.size(); ++ti) {
            Attempt a;
            st = decode_attempt(s, wctx, temps[ti], ti == 0, no_speech, a);
            if (st == TRANSCRIBE_STATUS_ABORTED) {
                finalise();
                return st;
            }
            if (st != TRANSCRIBE_STATUS_OK) return st;
            // End of text is added back for the ratio, which is thus taken over the full sequence
            // the model produced.
            std::vector<int32_t> scored = a.tokens;
            if (a.ended_eot) scored.push_back(ids.eot);
            kept_ratio = compute_compression_ratio_hf(scored, ids.vocab);
            kept_avg = a.count >= 1 ? static_cast<float>(a.sum / a.count) : k_neg_inf;
            kept_temp = temps[ti];
            kept_index = static_cast<int32_t>(ti);
            kept = std::move(a);
            // Silence needs both signs: a low mean and a high no-speech score. With thresholds
            // -1.0 and 0.6, a mean of -1.4 and a score of 0.7 skip the window without trying
            // further temperatures.
            if (kept_avg < ext.logprob_threshold && no_speech > ext.no_speech_threshold) {
                skipped = true;
                break;
            }
            // Accepts a likely and not too repetitive result. With limits -1.0 and 2.4, a mean of
            // -0.3 passes, but a ratio of 3.0 sends the window to the next temperature.
            if (kept_avg >= ext.logprob_threshold && kept_ratio <= ext.compression_ratio_threshold) break;
        }
        // Drops the tokens of a skipped window, while the trace below still reports the figures of
        // the attempt that led to the skip.
        if (skipped) kept = Attempt{};

        // ---- window close
        transcribe_whisper_chunk_trace trace;
        transcribe_whisper_chunk_trace_init(&trace);
        // One mel frame is 10 ms, so a window at frame 2800 starts at 28000 ms.
        trace.t0_ms = static_cast<int64_t>(seek) * 10;
        trace.t1_ms = static_cast<int64_t>(seek + copied) * 10;
        trace.temperature = kept_temp;
        trace.compression_ratio = kept_ratio;
        trace.avg_logprob = kept_avg;
        trace.no_speech_prob = no_speech;
        trace.skipped = skipped;
        trace.temperature_index = kept_index;
        s.traces.push_back(trace);
        // A window that needed 0.5 or more is poor context, so the next one is decoded without
        // history. Its tokens still enter the history below and can be used again once a later
        // window succeeds at a lower temperature.
        conditioning = ext.condition_on_prev_tokens && kept_temp < 0.5f;

        WhisperSegmentResult seg = whisper_retrieve_segment(kept.tokens, m.tok, static_cast<int64_t>(seek) * 10, copied,
                                                            timestamps, ids.ts_begin, ids.vocab);
        // Must run before the segments are moved into the session, since it cuts their times to
        // the real audio length.
        whisper_hold_segments_to(seg, audio_ms);
        for (auto & e : seg.segments) s.segments.push_back(std::move(e));
        if (!skipped) {
            // Each segment stays an entry of its own, because window_prompt_part looks at the end
            // of each entry for a closing timestamp pair.
            for (auto & list : seg.segment_tokens) pieces.history.push_back(std::move(list));
        }
        // When the next window starts at the end of the last complete
        // segment, the words after it are decoded again there: they join
        // the text with that window.
        const std::vector<int32_t> & kt = kept.tokens;
        const size_t n_kept = kt.size();
        // A lone timestamp at the end means that the model closed its last segment and started no
        // new one, so all the words of this window count as said.
        const bool single_ending = n_kept >= 2 && !ids.is_timestamp(kt[n_kept - 2]) && ids.is_timestamp(kt[n_kept - 1]);
        size_t said = n_kept;
        // Holding words back makes sense only if another window will decode them again; at the end
        // of the audio everything counts as said.
        if (!single_ending && seg.seek_advance >= 1 && seek + seg.seek_advance < audio_frames) {
            // Looks from the back for the last pair of adjacent timestamps. In the tokens ts a b
            // ts ts c the pair ends at index 4, so said becomes 5: a and b are settled, and c
            // waits for the next window.
            for (size_t i = n_kept; i-- > 1;) {
                if (ids.is_timestamp(kt[i]) && ids.is_timestamp(kt[i - 1])) {
                    said = i + 1;
                    break;
                }
            }
        }
        // The words held back from the window before are dropped here, since this window has just
        // decoded that stretch again.
        unsaid.clear();
        for (size_t i = 0; i < n_kept; ++i) {
            if (ids.is_text(kt[i])) (i < said ? text_tokens : unsaid).push_back(kt[i]);
        }
        // The raw list takes the kept tokens as they are, with timestamps and with the words that
        // were held back from the text.
        all_tokens.insert(all_tokens.end(), kept.tokens.begin(), kept.tokens.end());
        // A skipped window, or one without a usable advance, moves on by all the frames it copied.
        // Either way seek grows by at least 1, so the loop comes to an end.
        seek += (skipped || seg.seek_advance < 1) ? copied : seg.seek_advance;
    }
    finalise();
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::whisper
