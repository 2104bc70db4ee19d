// The single-utterance run of the encoder-decoder families: mel features,
// the encoder, the family's prompt, the caches, the prompt pass and greedy
// decoding (on CPU-class back ends a one-token graph per step or, by
// default, one rows-form step graph per utterance; one masked step graph
// elsewhere) under the context, the budget and the repetition guard; the
// result is one segment of text.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <limits>

#include "arch/encdec/encdec.h"
#include "arch/encdec/run_steps.h"
#include "arch/encdec/step_threads.h"
#include "arch/kit/decoded_text.h"
#include "arch/kit/open_session.h"
#include "arch/kit/block_dumps.h"
#include "arch/kit/compute_ctx.h"
#include "arch/kit/run_guard.h"
#include "blocks/graph_util.h"
#include "core/env.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/repetition.h"
#include "runtime/session_compute.h"

namespace transcribe::encdec {

void log_error(const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vmsg(TRANSCRIBE_LOG_ERROR, fmt, ap);
    va_end(ap);
}

void log_warn(const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    log_vmsg(TRANSCRIBE_LOG_WARN, fmt, ap);
    va_end(ap);
}

bool new_compute_ctx(Session & s, size_t bytes) {
    // The encoder output tensor lives in the context that is about to be renewed, so the session's
    // pointer is cleared first; otherwise it would dangle.
    s.enc_out_tensor = nullptr;
    return kit::renew_compute_ctx(s, bytes);
}

bool allocate(Session & s, ggml_cgraph * graph, const char * tag, int line) {
    // The scheduler serves one graph at a time, and the reset drops the previous graph's
    // allocation. Results of that graph must be read back before this call.
    ggml_backend_sched_reset(s.sched);
    return alloc_sched_graph(s.sched, graph, tag, line, -1);
}

bool compute(Session & s, ggml_cgraph * graph, int & status) {
    const ggml_status gs = ggml_backend_sched_graph_compute(s.sched, graph);
    // The raw status is handed back as a plain int so that callers can print it in their own
    // messages.
    status = static_cast<int>(gs);
    return gs == GGML_STATUS_SUCCESS;
}

blocks::KvCast kv_cast_of(int32_t kv_type) {
    return kv_type == TRANSCRIBE_KV_TYPE_F32   ? blocks::KvCast::None
           : kv_type == TRANSCRIBE_KV_TYPE_F16 ? blocks::KvCast::F16
                                               : blocks::KvCast::Auto;
}

// A type other than F32 stores the cache in half precision, including the values that kv_cast_of()
// maps to Auto.
ggml_type cache_type(int32_t kv_type) { return kv_type == TRANSCRIBE_KV_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16; }

bool is_cpu_class(BackendKind kind) {
    // An unknown back end counts as CPU class, which keeps run() off the masked step graph for it.
    return kind == BACKEND_KIND_UNKNOWN || kind == BACKEND_KIND_CPU || kind == BACKEND_KIND_ACCEL;
}

void init_session(Session & s, Model & m, const transcribe_session_params * params) {
    kit::start_session(s, m, params, m.plan.primary_kind != BACKEND_KIND_METAL, true);
    s.cache.batch = 1;
}

Session::~Session() {
    cache.free();
}

int32_t decoder_context(const Session & s, const Geometry & g) {
    // The session's own limit can lower the model's but not raise it. With 448 positions, a
    // session value of 200 gives 200, while 0 or 9999 gives 448. A model that states no limit gets
    // 1024.
    const int32_t cap = g.dec_max_positions >= 1 ? g.dec_max_positions : 1024;
    return (s.n_ctx > 0 && s.n_ctx < cap) ? s.n_ctx : cap;
}

// Allows 12 tokens per second of audio with a floor of 512. At 80 ms per frame, 1250 frames are
// 100 s and give 1200 tokens; 100 frames are 8 s, which would give 96 and so become 512.
int32_t output_budget(double f_ms, int32_t T) {
    int64_t b = T;
    if (f_ms > 0.0) {
        const double v = 12.0 * f_ms * static_cast<double>(T) / 1000.0;
        // The value is clamped while still a double, because converting one that the integer type
        // cannot hold is undefined.
        b = v > 0.0 ? static_cast<int64_t>(std::min(v, 2147483647.0)) : 0;
    }
    return static_cast<int32_t>(std::max<int64_t>(b, 512));
}

int32_t step_window(int32_t need) {
    // Doubles from 1024 until the need fits, so 1500 gives 2048. The 64-bit counter lets the
    // doubling pass the 32-bit range before the result is capped at 2^30.
    int64_t w = 1024;
    while (w < need) w *= 2;
    return static_cast<int32_t>(std::min<int64_t>(w, 1 << 30));
}

// Runs the encoder once and copies its output to the host as T rows of H floats. The single flag
// turns on the dumps, most of the run's own messages and the session's tensor pointer. The time is
// added to compute_us, not assigned, so the caller must start it at a known value.
transcribe_status encode(Session & s, Model & m, const float * mel, int32_t frames, bool single,
                         std::vector<float> & out, int32_t & T, int64_t & compute_us) {
    const Texts & t = *m.texts;
    const Geometry & g = m.geo;
    // 7.
    if (!new_compute_ctx(s, 8 * kMiB)) {
        log_error("%s", single ? t.enc_ctx_oom : t.encode_one_ctx_oom);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // 8.
    const EncoderGraph eg = build_encoder_graph(s.compute_ctx, t, m.w, g, frames, kv_cast_of(s.kv_type), s.enc_flash,
                                                m.backend_name.c_str(), m.conv_switches);
    if (!eg.mel_in || !eg.out || !eg.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // 9.
    if (!ensure_session_sched(s, m.plan, kEncoderGraphNodes, t.tag)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    // 10.
    if (!allocate(s, eg.graph, t.tag, __LINE__)) {
        log_error("%s %s: encoder graph allocation failed — out of memory.", t.tag,
                  single ? "run" : "encode_one_to_host");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // 11, 12.
    ggml_backend_tensor_set(eg.mel_in, mel, 0, static_cast<size_t>(frames) * g.num_mels * sizeof(float));
    if (single) debug::dump_tensor("enc.mel.in", eg.mel_in, "encoder.mel");
    // The position table is built for the graph's own frame count, and only when the graph has an
    // input for it.
    if (eg.pos_in) {
        fill_relative_positions(eg.T, g.enc_width, s.pos_table, s.inv_freq);
        ggml_backend_tensor_set(eg.pos_in, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
        if (single) debug::dump_tensor("enc.pos_emb", eg.pos_in, "encoder.pos_emb");
    }
    // 13.
    configure_session_threads(s, s.n_threads);
    // The clock starts after the build, allocation and uploads, so the reported encoder time
    // covers the computation alone.
    const int64_t t0 = now_us();
    int gs = 0;
    if (!compute(s, eg.graph, gs)) {
        if (single) log_error(t.enc_compute_failed, gs);
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    compute_us += now_us() - t0;
    // 14.
    if (single && debug::enabled()) {
        char name[64], stage[64];
        debug::dump_tensor("enc.pre_encode.out", eg.pre_encode_out, "encoder.pre_encode");
        debug::dump_tensor("enc.block.0.out", eg.block0, "encoder.block0.out");
        if (eg.mid) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", eg.mid_index);
            std::snprintf(stage, sizeof stage, t.dump_mid_stage, eg.mid_index);
            debug::dump_tensor(name, eg.mid, stage);
        }
        if (eg.last) {
            const int32_t last = static_cast<int32_t>(m.w.enc.size()) - 1;
            std::snprintf(name, sizeof name, "enc.block.%d.out", last);
            std::snprintf(stage, sizeof stage, t.dump_last_stage, last);
            debug::dump_tensor(name, eg.last, stage);
        }
        debug::dump_tensor(t.enc_native_name, eg.native, t.dump_native_stage);
        debug::dump_tensor(t.enc_out_name, eg.out, t.dump_out_stage);
    }
    // 15.
    const int32_t H = static_cast<int32_t>(eg.out->ne[0]);
    T = static_cast<int32_t>(eg.out->ne[1]);
    if (H < 1 || T < 1) {
        if (single) log_error("%s run: encoder output has degenerate shape [%d, %d]", t.tag, H, T);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // This pointer is good until the next new_compute_ctx(), which clears it. Later stages use the
    // host copy made below.
    if (single) s.enc_out_tensor = eg.out;
    out.resize(static_cast<size_t>(H) * static_cast<size_t>(T));
    ggml_backend_tensor_get(eg.out, out.data(), 0, out.size() * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

transcribe_status check_prompt_ids(const Model & m, const std::vector<int32_t> & prompt) {
    // Without an embedding tensor the row count is 0 and any id is refused. Ids select embedding
    // rows, so one out of range must be caught before it reaches the graph.
    const int64_t V = m.w.tok_emb ? m.w.tok_emb->ne[1] : 0;
    for (int32_t id : prompt) {
        if (id < 0 || id >= V) {
            log_error("%s run: prompt token id %d is outside the %lld-row token embedding", m.texts->tag, id,
                      static_cast<long long>(V));
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

// Builds two texts from the same tokens. The full text can leave out special tokens and loses its
// leading space; the raw text keeps all tokens and puts the family's prefix in front of them.
void fill_result_texts(const Model & m, const std::vector<int32_t> & tokens, bool strip_specials,
                       const std::vector<int32_t> & raw_prefix, std::string & full, std::string & raw) {
    std::vector<int32_t> kept;
    kept.reserve(tokens.size());
    for (int32_t id : tokens) {
        if (!strip_specials || !m.tok.is_strippable_special(id)) kept.push_back(id);
    }
    full = kit::strip_leading_space(m.tok.decode(kept.data(), static_cast<int32_t>(kept.size())));
    std::vector<int32_t> all = raw_prefix;
    all.insert(all.end(), tokens.begin(), tokens.end());
    raw = m.tok.decode(all.data(), static_cast<int32_t>(all.size()));
}

int64_t step_macs(const Model & m) {
    const Geometry & g = m.geo;
    const int64_t vocab = m.w.head_w ? m.w.head_w->ne[1] : 0;
    // The third argument counts the two feed-forward matrices, width to dec_ff and back, hence the
    // factor of 2. Without a separate head weight the vocabulary counts as 0. The total guides how
    // many threads a step gets.
    return attention_step_macs(g.dec_layers, g.dec_width, 2 * int64_t{g.dec_width} * g.dec_ff, vocab);
}

namespace {

// How the decoding loop ended.
enum class Stop { End, Budget, Repetition, ContextFull, WindowFull, Abort, Failure };

// State shared by run() and the decoding loops. Before a loop starts, run() must set P (prompt
// length), n_ctx, T (encoder frames), L (token limit, counting the first token) and last. The
// struct holds references, so the session and model must outlive it.
struct Decode {
    Decode(Session & session, Model & model, const Texts & texts) : s(session), m(model), t(texts) {}

    Session & s;
    Model & m;
    const Texts & t;
    int32_t P = 0, n_ctx = 0, T = 0, L = 0;
    // The newest token, which is the input of the next step; its own cache row is not written
    // until that step runs.
    int32_t last = -1;
    int32_t stop_position = 0;
    std::vector<int32_t> tokens;
    transcribe_status failure = TRANSCRIBE_STATUS_OK;

    Stop fail(transcribe_status st) {
        failure = st;
        return Stop::Failure;
    }

    // Takes the step's token: false when decoding ends here.
    bool accept(int32_t next, Stop & stop) {
        // Stored even when it is the end token, because the loops test it before their first step.
        // The end token itself never enters the token list.
        last = next;
        if (last == m.eos_id) {
            stop = Stop::End;
            return false;
        }
        // The token is added before the repetition check, so the check judges the sequence with
        // the new token in it.
        tokens.push_back(last);
        char tag[32];
        std::snprintf(tag, sizeof tag, "%s run", t.tag);
        if (stop_on_repetition(tokens, tag, TRANSCRIBE_LOG_WARN)) {
            // Both flags are set here; run() tests the repetition flag first and so reports the
            // more specific status.
            s.output_truncated = true;
            s.output_repetition = true;
            stop = Stop::Repetition;
            return false;
        }
        return true;
    }

    // CPU-class back ends, the graph per step: a fresh one-token graph for
    // every step, on the threads the step rule gives a step of this decoder
    // (the plan's paths choose it over the fixed step graph).
    Stop per_token() {
        configure_step_threads(s, step_macs(m));
        // Reserves scheduler memory for the step at the last position, so that later steps can
        // reuse it. This is a best effort: if the context or graph cannot be made, the loop goes
        // on and each step reports its own failures.
        if (new_compute_ctx(s, 4 * kMiB)) {
            const DecoderGraph worst =
                build_decoder_graph_kv(s.compute_ctx, t, m.w, m.geo, s.cache, 1, n_ctx - 1, T, true, s.dec_flash);
            if (worst.graph) ggml_backend_sched_reserve(s.sched, worst.graph);
        }
        // The prompt pass has already produced the first token. With fewer than two positions left
        // there is no room for a second, so decoding ends before any step runs.
        if (n_ctx - P < 2 || last == m.eos_id) return last == m.eos_id ? Stop::End : Stop::Budget;
        Stop stop = Stop::Budget;
        // The counter is the number of the token being produced, and token 1 came from the prompt
        // pass. With a prompt of 4, i = 2 feeds that token at position 4 and i = 3 feeds the next
        // at 5.
        for (int32_t i = 2;; ++i) {
            if (kit::stop_asked(s)) return Stop::Abort;
            const int32_t q = P + i - 2;
            if (q >= n_ctx) {
                stop_position = q;
                return Stop::ContextFull;
            }
            const int64_t t_step = now_us();
            if (!new_compute_ctx(s, 4 * kMiB)) {
                log_error("%s run: decoder step ggml_init failed", t.tag);
                return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY);
            }
            const DecoderGraph dg =
                build_decoder_graph_kv(s.compute_ctx, t, m.w, m.geo, s.cache, 1, q, T, true, s.dec_flash);
            if (!dg.tokens || !dg.graph || !dg.argmax) {
                log_error("%s run: decoder step graph build failed", t.tag);
                return fail(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
            }
            if (!allocate(s, dg.graph, t.tag, __LINE__)) {
                log_error("%s run: step graph allocation failed — out of memory.", t.tag);
                return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY);
            }
            // The step's whole input is the previous token and its position; everything earlier is
            // read from the cache.
            ggml_backend_tensor_set(dg.tokens, &last, 0, sizeof last);
            ggml_backend_tensor_set(dg.pos, &q, 0, sizeof q);
            int gs = 0;
            if (!compute(s, dg.graph, gs)) {
                log_error("%s run: decoder step compute failed (%d)", t.tag, gs);
                return fail(TRANSCRIBE_STATUS_BACKEND_ERROR);
            }
            // The fill count moves only after a successful computation, so it does not cover a row
            // from a failed step.
            s.cache.n_past = s.cache.n_past_2 = q + 1;
            int32_t next = -1;
            ggml_backend_tensor_get(dg.argmax, &next, 0, sizeof next);
            s.step_us += now_us() - t_step;
            s.steps += 1;
            if (!accept(next, stop)) return stop;
            // Tested after the token is accepted, so a run that reaches the limit holds exactly L
            // tokens, the first one included.
            if (i >= L) return Stop::Budget;
        }
    }

    // One step graph for every step of the utterance: on GPU-class back
    // ends over a fixed key window under a mask, on CPU-class ones in the
    // rows form over the whole context (each step reads the rows filled so
    // far). A CPU-class failure says what the graph per step says, since it
    // stands in for that path there.
    Stop fixed_window(StepForm form) {
        const bool rows = form == StepForm::Rows;
        // The masked form sizes its window to the prompt plus the token limit: 10 + 512 = 522
        // gives 1024, or 448 if that is the context. The rows form needs no such window and spans
        // the whole context.
        const int32_t max_n_kv = rows ? n_ctx : std::min(step_window(P + std::max(L, 0)), n_ctx);
        if (!new_compute_ctx(s, 8 * kMiB)) {
            if (rows) log_error("%s run: decoder step ggml_init failed", t.tag);
            else log_error("%s", t.gpu_step_ctx_oom);
            return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY);
        }
        // On the CPU the step's thread count is timed: one thread or the session's.
        StepThreads threads(s, step_macs(m));
        const int64_t t_build = now_us();
        const StepGraph sg =
            build_step_graph(s.compute_ctx, t, m.w, m.geo, s.cache, max_n_kv, T, s.dec_flash, form, m.plan.paths);
        if (!sg.graph || !sg.argmax) {
            log_error(rows ? "%s run: decoder step graph build failed" : "%s run: build_step_graph failed", t.tag);
            return fail(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        }
        if (!allocate(s, sg.graph, t.tag, __LINE__)) {
            log_error("%s run: step graph allocation failed — out of memory.", t.tag);
            return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY);
        }
        // Building the graph is charged to the step time but not to the step count, since it
        // happens once for the utterance.
        s.step_us += now_us() - t_build;
        const ggml_fp16_t neg_inf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
        const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
        // Each slot starts closed at minus infinity and the prompt's rows are then opened with
        // zeroes. In the rows form the vector is empty, and the minimum below keeps the fill from
        // writing past its end.
        std::vector<ggml_fp16_t> mask(rows ? 0 : static_cast<size_t>(max_n_kv), neg_inf);
        std::fill_n(mask.begin(), std::min<size_t>(static_cast<size_t>(P), mask.size()), zero);
        if (n_ctx - P < 2 || last == m.eos_id) return last == m.eos_id ? Stop::End : Stop::Budget;
        Stop stop = Stop::Budget;
        int32_t q = P;
        for (int32_t j = 2;; ++j, ++q) {
            if (kit::stop_asked(s)) return Stop::Abort;
            if (q >= std::max(P, max_n_kv)) {
                stop_position = q;
                return rows ? Stop::ContextFull : Stop::WindowFull;
            }
            const int64_t t_step = now_us();
            // The same number is uploaded twice in different widths, four bytes as the position
            // and eight as the cache row, so it needs a variable of each type.
            const int64_t row = q;
            ggml_backend_tensor_set(sg.token, &last, 0, sizeof last);
            ggml_backend_tensor_set(sg.pos, &q, 0, sizeof q);
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            if (sg.mask) {
                // The slot is opened in the step that writes its row, so the token can attend to
                // itself. Earlier slots stay open: with a prompt of 3, the first step sees slots 0
                // to 3 and the second 0 to 4.
                mask[static_cast<size_t>(q)] = zero;
                ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            }
            int gs = 0;
            if (rows) threads.before_step();
            // Only the computation is timed for the thread choice; uploads and the read-back would
            // blur the comparison. The masked form leaves the thread count alone.
            const int64_t t_compute = now_us();
            if (!compute(s, sg.graph, gs)) {
                if (rows) log_error("%s run: decoder step compute failed (%d)", t.tag, gs);
                else log_error(t.gpu_step_compute_failed, gs, q);
                return fail(TRANSCRIBE_STATUS_BACKEND_ERROR);
            }
            if (rows) threads.after_step(now_us() - t_compute);
            s.cache.n_past = s.cache.n_past_2 = q + 1;
            int32_t next = -1;
            ggml_backend_tensor_get(sg.argmax, &next, 0, sizeof next);
            s.step_us += now_us() - t_step;
            s.steps += 1;
            if (!accept(next, stop)) return stop;
            if (j >= L) return Stop::Budget;
        }
    }
};

}  // namespace

// Transcribes one utterance in stages that each renew the same compute context. Tensors of one
// stage are therefore gone in the next, and data passes between them through host vectors and the
// cache, which has its own buffer.
transcribe_status run(Session & s, const float * pcm, int32_t n_samples, RunRequest & req) {
    // 1, 2.
    if (!pcm || n_samples < 1 || !s.model) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    Model & m = static_cast<Model &>(*s.model);
    if (m.plan.backends.empty() || !m.texts) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const Texts & t = *m.texts;
    const Geometry & g = m.geo;
    if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
    // 3, 4.
    debug::init();
    if (!m.mel) {
        log_error("%s", t.no_mel);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    // 5. Features.
    int64_t t0 = now_us();
    int32_t bands = 0, frames = 0;
    transcribe_status st = m.mel->compute(pcm, static_cast<size_t>(n_samples), s.mel, bands, frames, 0, 0);
    if (st != TRANSCRIBE_STATUS_OK) {
        log_error("%s run: MelFrontend::compute failed (%s)", t.tag, transcribe_status_string(st));
        return st;
    }
    s.mel_us = now_us() - t0;
    // 6. Longest input.
    if (g.max_enc_frames > 0) {
        // Checked before the encoder runs, so input that is too long costs only the mel features.
        // At a factor of 8, 3001 mel frames predict (3000 >> 3) + 1 = 376 encoder frames. A limit
        // of 0 or less turns the check off.
        const int32_t predicted = predict_t_enc(frames, g.subsampling_factor);
        if (predicted > g.max_enc_frames) {
            log_error("%s run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s max). See "
                      "transcribe_capabilities.max_audio_ms.",
                      t.tag, predicted, g.max_enc_frames, static_cast<double>(m.caps.max_audio_ms) / 1000.0);
            return TRANSCRIBE_STATUS_INPUT_TOO_LONG;
        }
    }
    // 7 - 15. Encoder.
    int32_t T = 0;
    int64_t enc_us = 0;
    st = encode(s, m, s.mel.data(), frames, true, s.enc_out, T, enc_us);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    s.encode_us = enc_us;

    // 16. The family's prompt, which must fit the decoder context.
    std::vector<int32_t> prompt;
    st = req.build_prompt(prompt);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    const int32_t P = static_cast<int32_t>(prompt.size());
    const int32_t n_ctx = decoder_context(s, g);
    // A prompt that fills the context exactly is let through: the prompt pass still yields one
    // token, and the loops then stop before their first step.
    if (P > n_ctx) {
        log_error(t.prompt_too_long, P, n_ctx);
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    st = check_prompt_ids(m, prompt);
    if (st != TRANSCRIBE_STATUS_OK) return st;

    // 17. Cache: kept while the utterance shape stays the same.
    const int32_t H = g.dec_width;
    KvCache & c = s.cache;
    // Keeping the cache saves an allocation when the encoder length and context are unchanged. The
    // old contents need no clearing: the counters are rewound and rows are written again before
    // use, while the cross part is marked stale because it belongs to the previous audio.
    if (c.buffer && c.batch == 1 && c.T_enc == T && c.n_ctx == n_ctx) {
        c.n_past = c.n_past_2 = 0;
        c.cross_ready = false;
    } else {
        c.free();
        if (!kv_cache_init(c, t, m.plan.primary, n_ctx, T, H, g.dec_layers, cache_type(s.kv_type))) {
            log_error(t.cache_oom, n_ctx, T, H, g.dec_layers);
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
    }

    // 18, 19. Cross-attention keys and values, once per utterance.
    const int64_t t_dec = now_us();
    if (!new_compute_ctx(s, 4 * kMiB)) {
        log_error("%s", t.cross_ctx_oom);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // Cross-attention keys and values depend on the encoder output but not on the decoded tokens,
    // so they are computed once here and read from the cache by the prompt pass and each step.
    const CrossKvGraph cg = build_cross_kv_graph(s.compute_ctx, t, m.w, g, c, T);
    if (!cg.graph || !cg.enc_out) {
        log_error("%s run: build_cross_kv_graph failed", t.tag);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (!allocate(s, cg.graph, t.tag, __LINE__)) {
        log_error("%s", t.cross_alloc_oom);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // Filled from the host copy, because the encoder's own tensor went away when the context was
    // renewed.
    ggml_backend_tensor_set(cg.enc_out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    int gs = 0;
    if (!compute(s, cg.graph, gs)) {
        log_error("%s run: cross_kv compute failed (%d)", t.tag, gs);
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    c.cross_ready = true;

    // 20 - 22. The prompt pass.
    if (!new_compute_ctx(s, 4 * kMiB)) {
        log_error("%s", t.prompt_ctx_oom);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    const bool dumps = debug::enabled();
    // With dumps on, the flag that the step graphs pass as true is false here. first_token() copes
    // with both kinds of graph, taking the argmax if there is one and the logits otherwise.
    const DecoderGraph pg = build_decoder_graph_kv(s.compute_ctx, t, m.w, g, c, P, 0, T, !dumps, s.dec_flash);
    if (!pg.tokens || !pg.graph) {
        log_error("%s run: build_decoder_graph_kv (prompt) failed", t.tag);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (!allocate(s, pg.graph, t.tag, __LINE__)) {
        log_error("%s", t.prompt_alloc_oom);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    std::vector<int32_t> positions(static_cast<size_t>(P));
    for (int32_t i = 0; i < P; ++i) positions[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(pg.tokens, prompt.data(), 0, prompt.size() * sizeof(int32_t));
    ggml_backend_tensor_set(pg.pos, positions.data(), 0, positions.size() * sizeof(int32_t));
    // A single token has nothing after it to hide, so the mask matters from two tokens up.
    if (P >= 2 && pg.mask) {
        std::vector<float> mask(static_cast<size_t>(P) * static_cast<size_t>(P));
        for (int32_t j = 0; j < P; ++j) {
            // Row j lets position j see itself and what came before. With a prompt of 3, row 1 is
            // 0, 0, -1e9. Without this, prompt tokens would attend to later ones.
            for (int32_t k = 0; k < P; ++k) mask[static_cast<size_t>(j) * P + k] = k <= j ? 0.0f : -1e9f;
        }
        ggml_backend_tensor_set(pg.mask, mask.data(), 0, mask.size() * sizeof(float));
    }
    if (!compute(s, pg.graph, gs)) {
        log_error("%s run: decoder prompt compute failed (%d)", t.tag, gs);
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    if (dumps) dump_decoder(t, pg);

    // 23.
    c.n_past = c.n_past_2 = P;
    s.clear_result();
    s.steps = 0;
    s.step_us = 0;

    // 24, 25. Budget and the first token.
    Decode d(s, m, t);
    d.P = P;
    d.n_ctx = n_ctx;
    d.T = T;
    // The smaller of the audio-based budget and the room left in the context: with a prompt of 10,
    // a context of 1024 and a budget of 1200, the limit is 1014.
    d.L = std::min(output_budget(frame_ms(g.subsampling_factor, g.hop_length, g.sample_rate), T), n_ctx - P);
    d.last = first_token(pg, P);
    // If the model ends at once, the list stays empty; the loops see the end token in last and
    // return without a step.
    if (d.last != m.eos_id) d.tokens.push_back(d.last);

    // 26. Decoding: GPU-class back ends through the masked step graph;
    // CPU-class ones through the rows-form step graph, or a graph per step
    // when the plan's paths ask for it.
    const Stop stop = !is_cpu_class(m.plan.primary_kind) ? d.fixed_window(StepForm::Masked)
                      : !m.plan.paths.fixed_steps        ? d.per_token()
                                                         : d.fixed_window(StepForm::Rows);

    // End of decoding.
    auto finish = [&]() {
        s.decode_us = now_us() - t_dec;
        if (d.tokens.empty()) return;
        transcribe_session::SegmentEntry seg;
        fill_result_texts(m, d.tokens, req.strip_specials, req.raw_prefix, s.full_text, s.raw_text);
        seg.text = s.full_text;
        s.segments.assign(1, seg);
        s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
        s.has_result = true;
    };
    if (stop == Stop::Abort) {
        finish();
        return TRANSCRIBE_STATUS_ABORTED;
    }
    if (stop == Stop::Failure) {
        finish();
        return d.failure;
    }
    if (stop == Stop::ContextFull && t.context_full) log_warn(t.context_full, d.stop_position);
    if (stop == Stop::WindowFull && t.window_full) {
        log_warn(t.window_full, std::min(step_window(P + std::max(d.L, 0)), n_ctx), d.stop_position);
    }
    // What remains here is a stop forced by the budget, the context or the window. A repetition
    // stop has already set its flags in accept().
    if (stop != Stop::End && stop != Stop::Repetition) {
        s.output_truncated = true;
        log_warn(t.truncated, static_cast<int32_t>(d.tokens.size()), n_ctx);
        char tag[32];
        std::snprintf(tag, sizeof tag, "%s run", t.tag);
        // May shorten the token list, so it has to run before finish() turns the tokens into text.
        // The warning above gives the count before trimming.
        trim_repetition_at_budget_stop(d.tokens, tag, TRANSCRIBE_LOG_WARN);
    }
    finish();
    // This test comes first because a repetition stop sets the truncated flag as well; in the
    // other order it would be reported as plain truncation.
    if (s.output_repetition) return TRANSCRIBE_STATUS_OUTPUT_REPETITION;
    if (s.output_truncated) return TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
    return TRANSCRIBE_STATUS_OK;
}

// Reads the token that follows the prompt. It must be called after the prompt graph has been
// computed and before the context is renewed, as the tensors live there.
int32_t first_token(const DecoderGraph & pg, int32_t P) {
    if (pg.argmax) {
        int32_t id = -1;
        ggml_backend_tensor_get(pg.argmax, &id, 0, sizeof id);
        return id;
    }
    const int64_t V = pg.logits->ne[0];
    std::vector<float> row(static_cast<size_t>(V));
    // Only the last prompt position predicts the next token, so one row is read at offset (P - 1)
    // x nb[1]; a prompt of 4 reads row 3. On equal scores the lowest id wins.
    ggml_backend_tensor_get(pg.logits, row.data(), static_cast<size_t>(P - 1) * pg.logits->nb[1],
                            row.size() * sizeof(float));
    return static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

void dump_decoder(const Texts & t, const DecoderGraph & pg) {
    char name[64], stage[64];
    // The two dump styles exclude each other: this one writes the embeddings, block outputs and
    // logits, the other the three sublayer outputs of each tapped layer.
    if (t.decoder_taps == DecoderTaps::EveryBlock) {
        debug::dump_tensor("dec.token_emb", pg.token_emb, "decoder.embedding");
        debug::dump_tensor("dec.pos_emb", pg.pos_emb, "decoder.position_embedding");
        debug::dump_tensor("dec.embed_norm", pg.embed_norm, "decoder.embed_norm");
        kit::dump_block_outputs(kit::Stack::decoder, pg.block_out);
        debug::dump_tensor("dec.out_before_head", pg.before_head, "decoder.out_before_head");
        debug::dump_tensor("dec.logits_raw", pg.logits_raw, "decoder.logits_raw");
        debug::dump_tensor("dec.logits", pg.logits, "decoder.logits");
        return;
    }
    for (const DecoderGraph::LayerTap & tap : pg.layer_taps) {
        // The two buffers are reused for each tap, so a dump has to be made before the next name
        // is formatted.
        std::snprintf(name, sizeof name, "dec.layer.%d.self_attn.out", tap.layer);
        std::snprintf(stage, sizeof stage, "decoder.layer%d.self_attn", tap.layer);
        debug::dump_tensor(name, tap.self_attn, stage);
        std::snprintf(name, sizeof name, "dec.layer.%d.cross_attn.out", tap.layer);
        std::snprintf(stage, sizeof stage, "decoder.layer%d.cross_attn", tap.layer);
        debug::dump_tensor(name, tap.cross_attn, stage);
        std::snprintf(name, sizeof name, "dec.layer.%d.ffn.out", tap.layer);
        std::snprintf(stage, sizeof stage, "decoder.layer%d.ffn", tap.layer);
        debug::dump_tensor(name, tap.ffn, stage);
    }
}

}  // namespace transcribe::encdec
