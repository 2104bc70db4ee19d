// Moonshine sessions and the single-utterance run: encode, project the
// encoder output into the cross-attention cache once, then decode greedily
// from the start token until the end token, the position cap, the repetition
// guard or the caller's abort.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "arch/moonshine/moonshine.h"
#include "arch/kit/decoded_text.h"
#include "core/stage_clock.h"
#include "arch/kit/out_of_memory.h"
#include "arch/kit/open_session.h"
#include "arch/kit/block_dumps.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/try.h"
#include "core/env.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"
#include "runtime/repetition.h"

namespace transcribe::moonshine {

namespace {

using kit::k_mib;

using stage_clock::now_us;

// Wraps the shared out-of-memory helper with this run's prefix, so each allocation failure below
// only has to name its own stage.
transcribe_status oom(const char * what) { return kit::oom("moonshine run", what); }

// The decoder step of the per-step path: one token through a freshly built
// one-token graph.
transcribe_status decoder_step(MoonshineSession & s, const MoonshineModel & m, int32_t & n_past, int32_t token,
                               bool first, const char * label, int32_t & next) {
    if (!kit::renew_compute_ctx(s, 4 * k_mib)) return oom("compute context allocation failed (step)");
    MoonshineDecoderGraph g =
        build_decoder_graph_kv(s.compute_ctx, m.w, m.hp, s.cache, 1, n_past, s.T, !first, s.dec_flash);
    if (!g.out || !g.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // The scheduler still holds the placement of the previous graph, here the cross-attention
    // graph or the step before, and must drop it before another graph is allocated.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, "moonshine", __LINE__, -1)) {
        return oom("step graph allocation failed");
    }
    // Inputs can be written only now, because the graph's tensors have no storage until the
    // allocation above has succeeded.
    ggml_backend_tensor_set(g.tokens, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.pos, &n_past, 0, sizeof n_past);
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine run: decoder compute failed (n_past=%d)", n_past);
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // Dumps must be read here, while this step's graph still exists; the next step renews the
    // compute context that owns these tensors. The first step dumps every stage, later steps only
    // their output and only when the caller passes a label.
    if (debug::enabled()) {
        if (first) {
            debug::dump_tensor("dec.token_emb", g.emb, "decoder.embedding");
            debug::dump_tensor("dec.embed_sum", g.emb_sum, "decoder.embed_sum");
            kit::dump_block_outputs(kit::Stack::decoder, g.blocks);
            kit::dump_decoder_head(g.before_head, g.logits_raw, g.logprobs);
        } else if (label) {
            debug::dump_tensor(label, g.out, "decoder.logits_raw.gen");
        }
    }
    // A graph with an argmax node hands back a single integer. Without one, the whole output row
    // is copied to the host and searched there.
    if (g.argmax) {
        ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    } else {
        std::vector<float> lp(static_cast<size_t>(g.out->ne[0]));
        ggml_backend_tensor_get(g.out, lp.data(), 0, lp.size() * sizeof(float));
        int32_t best = 0;
        for (size_t i = 1; i < lp.size(); ++i) {
            // The strict comparison keeps the lowest index on a tie: scores 0.1, 0.7, 0.7 give
            // token 1, not 2.
            if (lp[i] > lp[static_cast<size_t>(best)]) best = static_cast<int32_t>(i);
        }
        next = best;
    }
    n_past += 1;
    // Both fill counts follow n_past, so after the step at position 0 they read 1, which is also
    // the position of the next token.
    s.cache.n_filled = s.cache.n_filled_2 = n_past;
    return TRANSCRIBE_STATUS_OK;
}

// Publishes the decoded tokens as one segment without timestamps. raw_text keeps the decoder's
// text as it came, while full_text and the segment share the version without the leading space.
// run calls this only with at least one token, so an utterance that ends at once leaves has_result
// as clear_result left it.
void fill_result(MoonshineSession & s, const MoonshineModel & m, const std::vector<int32_t> & tokens) {
    const std::string text = m.tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
    s.raw_text = text;
    s.full_text = kit::strip_leading_space(text);
    transcribe_session::SegmentEntry seg;
    seg.text = s.full_text;
    s.segments.assign(1, seg);
    s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
    s.has_result = true;
}

}  // namespace

// Rounds n up to a power of two, with 64 as the floor: 10 gives 64, 200 gives 256, 256 stays 256.
// The bound at 2^30 stops the doubling before it could overflow int32_t.
int32_t pow2_span(int32_t n) {
    int32_t s = 64;
    while (s < n && s < (1 << 30)) s *= 2;
    return s;
}

// Node budget for the scheduler, which has to hold the encoder, cross-attention and decoder graphs
// alike. Six encoder and six decoder layers give 128 * 12 + 1024 = 2560; the ceiling of 16384 is
// reached at 120 layers. Negative layer counts are taken as zero, and the sum is made in 64 bits
// so that it cannot overflow.
size_t sched_graph_size(const MoonshineHParams & hp) {
    const int64_t layers = std::max(0, hp.enc_n_layers) + int64_t{std::max(0, hp.dec_n_layers)};
    return static_cast<size_t>(std::min<int64_t>(16384, 128 * layers + 1024));
}

// Must succeed before the first scheduler call of a run. The size depends only on the model's
// layer counts, not on the audio, so one scheduler suits utterances of any length.
bool ensure_sched(MoonshineSession & s, const MoonshineModel & m) {
    return ensure_session_sched(s, m.plan, sched_graph_size(m.hp), "moonshine",
                                "moonshine run: ggml_backend_sched_new failed") != nullptr;
}

MoonshineSession::~MoonshineSession() {
    // A derived destructor's body runs before the base session is torn down, so the cache is
    // released while the rest of the session still exists.
    cache.free();
    enc_out.clear();
}

transcribe_status init_context(transcribe_model * model, const transcribe_session_params * params,
                               transcribe_session ** out_session) {
    return kit::open_session<MoonshineSession, MoonshineModel>(
        model, arch, out_session, [&](MoonshineSession & s, MoonshineModel & m) {
            // The last argument is false only when the plan's primary back end is Metal.
            kit::start_session(s, m, params, true, m.plan.primary_kind != BACKEND_KIND_METAL);
        });
}

// Stages run in a fixed order, since each feeds the next: encoder output to host memory,
// cross-attention cache, first decoder step, step loop. Each stage renews the same compute
// context, so tensors of an earlier stage must not be touched once the next has begun. Every early
// return after clear_result leaves the session without a transcript.
transcribe_status run(transcribe_session * session, const float * samples, int32_t n_samples,
                      const transcribe_run_params * params) {
    (void)params;
    // Has to come before the casts below, which are unchecked and rely on the session and its
    // model being of this architecture.
    TRANSCRIBE_TRY(kit::run_entry<MoonshineModel>(session, arch, samples, n_samples));
    auto & s = static_cast<MoonshineSession &>(*session);
    const auto & m = static_cast<const MoonshineModel &>(*s.model);

    debug::init();
    s.clear_result();
    // mel_us stays zero for this model, because the encoder graph takes the raw samples and there
    // is no separate feature stage to time.
    s.mel_us = s.encode_us = s.decode_us = 0;
    const int64_t t_enc = now_us();
    // Only an explicit F16 request gives a half-precision cache; every other setting falls to F32.
    const ggml_type kv_type = s.kv_type == TRANSCRIBE_KV_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const MoonshineHParams & hp = m.hp;
    const int32_t d = hp.dec_d_model;

    // Audio shorter than the stem's receptive field yields no encoder frame:
    // that is the caller's input, not a fault of the model file.
    if (stem_frames(hp, n_samples) < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n_samples);
        return TRANSCRIBE_STATUS_INPUT_TOO_SHORT;
    }

    // ---- encoder
    if (!kit::renew_compute_ctx(s, 8 * k_mib)) return oom("compute context allocation failed (encoder)");
    MoonshineEncoderGraph eg = build_encoder_graph(s.compute_ctx, m.w, hp, n_samples, s.enc_flash,
                                                   !is_gpu_class(m.plan.primary_kind), m.stem);
    if (eg.too_short) return TRANSCRIBE_STATUS_INPUT_TOO_SHORT;
    if (!eg.audio || !eg.out || !eg.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // Created after the graph checks but before the first reset, so unusable input or a broken
    // graph is reported without needing a scheduler.
    if (!ensure_sched(s, m)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, eg.graph, "moonshine", __LINE__, -1)) {
        return oom("encoder graph allocation failed");
    }
    const int32_t T = eg.T;
    ggml_backend_tensor_set(eg.audio, samples, 0, static_cast<size_t>(n_samples) * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(T));
    // Encoder positions are simply 0 to T - 1, one for each frame that the stem produced.
    for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(eg.pos, pos.data(), 0, pos.size() * sizeof(int32_t));
    configure_session_threads(s, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, eg.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine run: encoder compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    if (debug::enabled()) {
        debug::dump_tensor("enc.audio.in", eg.audio, "encoder.audio.in");
        debug::dump_tensor("enc.conv1.out", eg.conv1, "encoder.conv1");
        debug::dump_tensor("enc.groupnorm.out", eg.groupnorm, "encoder.groupnorm");
        debug::dump_tensor("enc.conv2.out", eg.conv2, "encoder.conv2");
        debug::dump_tensor("enc.conv3.out", eg.conv3, "encoder.conv3");
        kit::dump_block_outputs(kit::Stack::encoder, eg.blocks);
        debug::dump_tensor("enc.final", eg.out, "encoder.final");
    }
    s.T = T;
    // The encoder output goes through host memory because its tensor belongs to a compute context
    // that is renewed before the cross-attention graph is built. The size uses the decoder width,
    // so eg.out must hold T rows of d floats: 40 frames at width 288 make 11520 values.
    s.enc_out.resize(static_cast<size_t>(T) * static_cast<size_t>(d));
    ggml_backend_tensor_get(eg.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));

    // ---- caches
    const int32_t cap = hp.max_position_embeddings;
    // The buffer is kept only if batch, capacity, frame count and element type all match. Two
    // utterances with the same T share it; one frame more or less forces a new allocation, since
    // the cross-attention part is sized by T. The buffer test stands first so that self_k is not
    // read on an empty cache.
    if (s.cache.buffer && s.cache.batch == 1 && s.cache.capacity == cap && s.cache.cross_len == T &&
        s.cache.self_k->type == kv_type) {
        s.cache.n_filled = s.cache.n_filled_2 = 0;
        // The old cross-attention contents belong to the previous utterance, so the flag stays
        // down until the projection below has been computed.
        s.cache.cross_ready = false;
    } else {
        s.cache.free();
        if (!kv_cache_init(s.cache, m.plan.primary, cap, T, d, hp.dec_n_layers, kv_type)) {
            return oom("KV cache allocation failed");
        }
    }
    // On the CPU the decoder steps read the cross-attention cache channel by
    // channel (moonshine_step_attention.h).
    s.cache.cross_by_channel = !is_gpu_class(m.plan.primary_kind) && kv_type == GGML_TYPE_F32 &&
                               m.conv_switches.cpu_kernels && heads_unpadded(hp);
    if (!kit::renew_compute_ctx(s, 4 * k_mib)) return oom("compute context allocation failed (cross_kv)");
    // Built after cross_by_channel is set, because the graph receives the cache and the layout
    // written here must be the one the decoder steps will read.
    MoonshineCrossKvGraph cg = build_cross_kv_graph(s.compute_ctx, m.w, hp, s.cache, T);
    if (!cg.graph || !cg.enc_out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, cg.graph, "moonshine", __LINE__, -1)) {
        return oom("cross_kv graph allocation failed");
    }
    ggml_backend_tensor_set(cg.enc_out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    configure_session_threads(s, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, cg.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moonshine run: cross_kv compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.cache.cross_ready = true;
    // Encode time therefore covers graph building, cache setup and the cross-attention projection
    // as well as the encoder itself.
    s.encode_us = now_us() - t_enc;

    // ---- decoder
    // A decoder step is a few hundred small nodes: on the CPU every extra
    // thread costs a wake-up and a barrier per node and never pays for a
    // decoder this size (see bench/moonshine), so the step rule keeps steps
    // on one thread there.
    if (!is_gpu_class(m.plan.primary_kind)) {
        // This replaces the thread setting made for the encoder and projection, so it has to
        // follow their last compute. The product is widened to 64 bits first: width 288 with a
        // feed-forward size of 1152 gives 3 * 288 * 1152 = 995328.
        configure_step_threads(s, attention_step_macs(hp.dec_n_layers, hp.dec_d_model,
                                                      3 * int64_t{hp.dec_d_model} * hp.dec_ffn_dim, hp.vocab_size));
    }
    const int64_t t_dec = now_us();
    std::vector<int32_t> tokens;
    int32_t n_past = 0;
    int32_t cur = -1;
    const int32_t eos = hp.eos_token_id;
    bool repeated = false;
    // The start token always takes the per-step graph, whichever loop follows. It fills position
    // 0, so both loops begin with n_past at 1.
    transcribe_status st = decoder_step(s, m, n_past, hp.decoder_start_token_id, true, nullptr, cur);
    if (st) return st;
    // If the very first prediction is the end token, the list stays empty, both loops are skipped
    // and the run returns OK without a transcript.
    if (cur != eos) tokens.push_back(cur);

    // Shared by both loops, so the stop rules cannot differ between them. The end token is noted
    // in cur but never stored, and a token that triggers the repetition guard has already been
    // stored.
    auto accept = [&](int32_t next) -> bool {  // false: leave the loop
        cur = next;
        if (cur == eos) return false;
        tokens.push_back(cur);
        if (stop_on_repetition(tokens, "moonshine run", TRANSCRIBE_LOG_WARN)) {
            s.output_truncated = true;
            s.output_repetition = true;
            repeated = true;
            return false;
        }
        return true;
    };

    // With dumps on, every step gets a graph of its own (the dumps name its
    // stages), and so it does on CPU-like back ends when the plan's paths ask
    // for the graph per step; otherwise one fixed-shape step graph over a
    // masked span of the cache serves every step, built and placed once. On
    // CPU-like back ends that graph stands in for the graph per step, and
    // its failures are reported as that path's are.
    const bool cpu_like = !is_gpu_class(m.plan.primary_kind);
    if (debug::enabled() || (cpu_like && !m.plan.paths.fixed_steps)) {
        // Each step uses up one cache position. With a cap of 194, the start step and 193 loop
        // steps yield at most 194 tokens.
        while (cur != eos && n_past < cap) {
            // Checked before each step, so an abort waits for at most one step. Tokens decoded so
            // far are discarded.
            if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
            int32_t next = -1;
            // The step at position 20 predicts the 21st token; its label has an effect only while
            // dumps are on.
            st = decoder_step(s, m, n_past, cur, false, n_past == 20 ? "dec.logits_raw.gen20" : nullptr, next);
            if (st) return st;
            if (!accept(next)) break;
        }
    } else {
        // The rounded span is at least cap for any cap up to 2^30, so the capacity decides here.
        // The loop's n_past < cap test then keeps every mask and cache index inside the span.
        const int32_t span = std::min(s.cache.capacity, pow2_span(cap));
        if (!kit::renew_compute_ctx(s, 8 * k_mib)) return oom("compute context allocation failed (step)");
        MoonshineStepGraph g = build_step_graph(s.compute_ctx, m.w, hp, s.cache, span, T, s.dec_flash, m.plan.paths);
        if (!g.graph || !g.argmax) {
            if (!cpu_like) log_msg(TRANSCRIBE_LOG_ERROR, "moonshine run: build_step_graph failed");
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        // Reset and allocation happen once, outside the loop: the steps depend on the placement
        // staying put and only rewrite the inputs.
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, g.graph, "moonshine", __LINE__, -1)) {
            return oom("step graph allocation failed");
        }
        const ggml_fp16_t neg_inf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
        const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
        // The mask is added to attention scores: zero leaves a position visible, minus infinity
        // gives it no weight. All positions start hidden, then those already filled are opened,
        // which at this point is position 0 alone.
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(span), neg_inf);
        for (int32_t i = 0; i < n_past && i < span; ++i) mask[static_cast<size_t>(i)] = zero;
        while (cur != eos && n_past < cap) {
            if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
            // The cache row index is uploaded as 64 bits while the position goes up as 32, so the
            // same number needs two variables of different width.
            const int64_t row = n_past;
            ggml_backend_tensor_set(g.token, &cur, 0, sizeof cur);
            ggml_backend_tensor_set(g.pos, &n_past, 0, sizeof n_past);
            ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
            // The current position is opened before the upload, since a token also attends to
            // itself. At n_past = 5, entries 0 to 5 are zero and the rest stay hidden.
            mask[static_cast<size_t>(n_past)] = zero;
            // The step graph may have no mask input, in which case the mask is kept up to date but
            // not sent.
            if (g.mask) ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
                log_msg(TRANSCRIBE_LOG_ERROR,
                        cpu_like ? "moonshine run: decoder compute failed (n_past=%d)"
                                 : "moonshine run: step compute failed (n_past=%d)",
                        n_past);
                return TRANSCRIBE_STATUS_BACKEND_ERROR;
            }
            n_past += 1;
            s.cache.n_filled = s.cache.n_filled_2 = n_past;
            int32_t next = -1;
            ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
            if (!accept(next)) break;
        }
    }

    // With neither an end token nor a repetition stop, only the position cap can have ended the
    // loop. The message is logged before the trim, so it reports the number of tokens actually
    // decoded.
    if (cur != eos && !repeated) {
        s.output_truncated = true;
        log_msg(TRANSCRIBE_LOG_WARN,
                "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
                "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
                "transcribe_capabilities.max_audio_ms.",
                static_cast<int32_t>(tokens.size()), cap);
        trim_repetition_at_budget_stop(tokens, "moonshine run", TRANSCRIBE_LOG_WARN);
    }
    s.decode_us = now_us() - t_dec;
    // Truncated and repetitive output is still published; the status below tells the caller how
    // far to rely on it.
    if (!tokens.empty()) fill_result(s, m, tokens);
    // Tested first because a repetition stop raises both flags and would otherwise be reported as
    // plain truncation.
    if (s.output_repetition) return TRANSCRIBE_STATUS_OUTPUT_REPETITION;
    if (s.output_truncated) return TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::moonshine
