// Batch run: on GPU-class back ends the utterances are encoded one after
// another, their encoder outputs padded to a common length and decoded
// together by one batched step graph; elsewhere each utterance goes through
// the single run.
#include <algorithm>
#include <cstring>
#include <limits>

#include "arch/moonshine/moonshine.h"
#include "arch/kit/decoded_text.h"
#include "core/stage_clock.h"
#include "arch/kit/out_of_memory.h"
#include "arch/kit/step_io.h"
#include "arch/kit/run_guard.h"
#include "core/log.h"
#include "core/switches.h"
#include "debug/transcribe_debug.h"
#include "runtime/batch.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"

namespace transcribe::moonshine {

namespace {

using kit::k_mib;

using stage_clock::now_us;

transcribe_status oom(const char * what) { return kit::oom("moonshine run_batch", what); }

}  // namespace

// Hands each utterance to the single run with the same parameters. The lambda captures `session`
// and `params` by reference, which is enough because the shared helper finishes before this
// function returns.
transcribe_status run_batch_serial(transcribe_session * session, const float * const * samples,
                                   const int32_t * n_samples, int32_t n_items, const transcribe_run_params * params) {
    return transcribe::run_batch_serial(*session, samples, n_samples, n_items,
                                        [&](const float * pcm, int32_t n) { return run(session, pcm, n, params); });
}

// Works in four stages: encode each utterance alone and copy its frames to host memory, pad all
// frames to the longest length, project them once into the cross-attention cache, then decode
// every row together with one batched step graph. A failure of one utterance in the first stage
// costs only that item; a failure in the later, shared stages ends the whole call with an error
// status.
transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params) {
    if (!kit::model_ready<MoonshineModel>(session, arch) || !samples || !n_samples || n_items < 1) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<MoonshineSession &>(*session);
    const auto & m = static_cast<const MoonshineModel &>(*s.model);
    // A batch of one gains nothing from padding, and debug dumps name tensors of the single
    // graphs, so both go through the serial path along with the other back ends. Past this point
    // the primary back end is GPU-class and B is at least 2.
    if (!is_gpu_class(m.plan.primary_kind) || n_items == 1 || debug::enabled()) {
        return run_batch_serial(session, samples, n_samples, n_items, params);
    }

    debug::init();
    const MoonshineHParams & hp = m.hp;
    const int32_t d = hp.dec_d_model;
    const int32_t B = n_items;
    std::vector<uint8_t> encoded(static_cast<size_t>(B), 0);
    std::vector<uint8_t> short_input(static_cast<size_t>(B), 0);
    std::vector<std::vector<float>> outs(static_cast<size_t>(B));
    std::vector<int32_t> lens(static_cast<size_t>(B), 0);
    int32_t t_max = 0;
    int64_t encode_total = 0;

    // ---- encode each utterance
    for (int32_t i = 0; i < B; ++i) {
        // Asked before each utterance; stopping here returns before any result of this batch has
        // been written.
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        const float * pcm = samples[i];
        const int32_t n = n_samples[i];
        // A null or empty item stays marked as not encoded and later reports INVALID_ARGUMENT,
        // while the rest of the batch goes on.
        if (!pcm || n < 1) continue;
        if (stem_frames(hp, n) < 1) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n);
            short_input[static_cast<size_t>(i)] = 1;
            continue;
        }
        // Each utterance gets a fresh context because the graph's shapes follow its sample count.
        // This drops the tensors of the previous utterance, so its output must have been read back
        // by now.
        if (!kit::renew_compute_ctx(s, 8 * k_mib)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moonshine encode: compute context allocation failed — out of memory.");
            continue;
        }
        MoonshineEncoderGraph eg = build_encoder_graph(s.compute_ctx, m.w, hp, n, s.enc_flash,
                                                       !is_gpu_class(m.plan.primary_kind), m.stem);
        if (!eg.audio || !eg.out || !eg.graph || eg.T < 1) continue;
        if (!ensure_sched(s, m)) continue;
        // The reset releases the previous graph's allocation. Inputs can be written only after the
        // new allocation below, since before it they have no memory.
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, eg.graph, "moonshine", __LINE__, -1)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moonshine encode: encoder graph allocation failed — out of memory.");
            continue;
        }
        ggml_backend_tensor_set(eg.audio, pcm, 0, static_cast<size_t>(n) * sizeof(float));
        std::vector<int32_t> pos(static_cast<size_t>(eg.T));
        for (int32_t t = 0; t < eg.T; ++t) pos[static_cast<size_t>(t)] = t;
        ggml_backend_tensor_set(eg.pos, pos.data(), 0, pos.size() * sizeof(int32_t));
        configure_session_threads(s, s.n_threads);
        const int64_t t0 = now_us();
        if (ggml_backend_sched_graph_compute(s.sched, eg.graph) != GGML_STATUS_SUCCESS) continue;
        encode_total += now_us() - t0;
        auto & out = outs[static_cast<size_t>(i)];
        // Sized with the decoder's width although the encoder wrote the tensor, so both stacks
        // must have the same width. With T = 40 and d = 288 this holds 11520 floats, frame after
        // frame.
        out.resize(static_cast<size_t>(eg.T) * static_cast<size_t>(d));
        ggml_backend_tensor_get(eg.out, out.data(), 0, out.size() * sizeof(float));
        lens[static_cast<size_t>(i)] = eg.T;
        // Set last, so a failure in any earlier step leaves the item unencoded with length 0, and
        // `t_max` counts only frames that were really read back.
        encoded[static_cast<size_t>(i)] = 1;
        t_max = std::max(t_max, eg.T);
    }

    // An utterance too short for the stem reports that, as the single run does.
    auto not_encoded_status = [&](int32_t i) {
        // Only the stem's length check has a status of its own; every other reason for a missing
        // encoding comes out as INVALID_ARGUMENT.
        return short_input[static_cast<size_t>(i)] ? TRANSCRIBE_STATUS_INPUT_TOO_SHORT
                                                   : TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    };
    s.results.clear();
    // No utterance was encoded, so there is nothing to decode. The call itself still succeeds and
    // the reasons are found in the B results, which keep the order of the inputs.
    if (t_max < 1) {
        for (int32_t i = 0; i < B; ++i) {
            transcribe_session::ResultSet r;
            r.status = not_encoded_status(i);
            s.results.push_back(std::move(r));
        }
        return TRANSCRIBE_STATUS_OK;
    }

    // ---- batched cache
    const int32_t span = pow2_span(hp.max_position_embeddings);
    const ggml_type kv_type = s.kv_type == TRANSCRIBE_KV_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    // The old buffer is kept only when batch, padded length, capacity and element type all match,
    // because the row offsets are computed from these sizes. A batch whose longest item has 41
    // frames instead of 40 therefore allocates anew. A reused buffer is zeroed and its counters
    // reset, so nothing of the previous batch is left in it.
    if (s.cache.buffer && s.cache.batch == B && s.cache.cross_len == t_max && s.cache.capacity == span &&
        s.cache.self_k->type == kv_type) {
        ggml_backend_buffer_clear(s.cache.buffer, 0);
        s.cache.n_filled = s.cache.n_filled_2 = 0;
        s.cache.cross_ready = false;
    } else {
        s.cache.free();
        if (!kv_cache_init_batched(s.cache, m.plan.primary, span, t_max, d, hp.dec_n_layers, B, kv_type)) {
            return oom("batched KV cache allocation failed");
        }
    }
    s.cache.cross_by_channel = false;  // the batched graphs read frames as rows

    // ---- cross projection of every utterance
    const int64_t t_dec = now_us();
    // Renewing the context ends the last encoder graph; the frames needed from here on live in
    // `outs`.
    if (!kit::renew_compute_ctx(s, 8 * k_mib)) return oom("compute context allocation failed (cross_kv)");
    MoonshineCrossKvGraph cg = build_cross_kv_graph_batched(s.compute_ctx, m.w, hp, s.cache, t_max, B);
    if (!cg.graph || !cg.enc_out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!ensure_sched(s, m)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, cg.graph, "moonshine", __LINE__, -1)) {
        return oom("cross_kv graph allocation failed");
    }
    {
        // Every item takes `t_max` rows whatever its own length, and the unused rows stay zero.
        // With t_max = 5 and d = 4, item 1 starts at value 20; if it has 3 frames it fills 20 to
        // 31, and 32 to 39 are padding.
        std::vector<float> packed(static_cast<size_t>(B) * static_cast<size_t>(t_max) * static_cast<size_t>(d), 0.0f);
        for (int32_t i = 0; i < B; ++i) {
            if (!encoded[static_cast<size_t>(i)]) continue;
            const auto & o = outs[static_cast<size_t>(i)];
            std::copy(o.begin(), o.end(),
                      packed.begin() + static_cast<ptrdiff_t>(i) * t_max * static_cast<ptrdiff_t>(d));
        }
        ggml_backend_tensor_set(cg.enc_out, packed.data(), 0, packed.size() * sizeof(float));
    }
    configure_session_threads(s, s.n_threads);
    if (ggml_backend_sched_graph_compute(s.sched, cg.graph) != GGML_STATUS_SUCCESS) {
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    s.cache.cross_ready = true;

    // Each utterance attends only to its own frames; one that was not encoded
    // keeps one open frame so its (never used) row stays finite.
    const ggml_fp16_t neg_inf = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    // One row of `t_max` entries per utterance, closed by default. With t_max = 5 and 3 real
    // frames, a row reads 0, 0, 0, -inf, -inf. Closing every entry of a row would make its softmax
    // divide zero by zero.
    std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(B) * static_cast<size_t>(t_max), neg_inf);
    for (int32_t i = 0; i < B; ++i) {
        const int32_t open = encoded[static_cast<size_t>(i)] ? std::min(t_max, lens[static_cast<size_t>(i)]) : 1;
        std::fill_n(cross_mask.begin() + static_cast<ptrdiff_t>(i) * t_max, open, zero);
    }

    // Called by the decode loop whenever it needs a step graph for a window of `cap` positions. It
    // renews the compute context, so handles from an earlier graph are dead once it runs, and `io`
    // must be replaced together with the graph.
    auto build_step = [&](int32_t cap, EncDecStepIO & io) -> transcribe_status {
        if (!kit::renew_compute_ctx(s, 16 * k_mib)) return oom("compute context allocation failed (step)");
        MoonshineBatchedStepGraph g = build_step_graph_batched(s.compute_ctx, m.w, hp, s.cache, cap, t_max, B, true);
        if (!g.graph || !g.argmax) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, g.graph, "moonshine", __LINE__, -1)) {
            return oom("step graph allocation failed");
        }
        // The cross mask is the same for all steps but belongs to the graph's allocation, so it is
        // uploaded again after each build.
        ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
        io = kit::step_io(g);
        return TRANSCRIBE_STATUS_OK;
    };

    std::vector<std::vector<int32_t>> token_lists(static_cast<size_t>(B));
    std::vector<uint8_t> reasons;
    const std::vector<int32_t> prompt = {hp.decoder_start_token_id};
    // Two limits go in: the cache has `span` slots, a power of two, while positions stop at the
    // model's own maximum. With a maximum of 194 the span is 256, and the position limit stays
    // 194.
    const transcribe_status st = run_batched_encdec_step_loop(
        s, s.sched, build_step, prompt, 1, span, hp.max_position_embeddings, span, hp.eos_token_id, B, encoded,
        token_lists, nullptr, &reasons);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Measured from before the cross projection, so the decode time includes that projection and
    // the building of step graphs.
    const int64_t decode_total = now_us() - t_dec;

    int32_t n_cut = 0;
    for (int32_t i = 0; i < B; ++i) {
        // Items that were never encoded are left out, as their stop reason says nothing about a
        // transcript.
        if (encoded[static_cast<size_t>(i)] && reasons[static_cast<size_t>(i)] != ENCDEC_STOP_END) ++n_cut;
    }
    if (n_cut > 0) {
        s.output_truncated = true;
        log_msg(TRANSCRIBE_LOG_WARN,
                "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) or began "
                "repeating before end-of-stream; those transcripts may be incomplete. This model is intended for "
                "short utterances. See transcribe_capabilities.max_audio_ms.",
                n_cut, B, hp.max_position_embeddings);
    }
    int32_t k = 0;
    for (uint8_t e : encoded) k += e ? 1 : 0;
    // Keeps the divisions below defined whatever the flags hold.
    k = std::max(k, 1);
    for (int32_t i = 0; i < B; ++i) {
        transcribe_session::ResultSet r;
        if (!encoded[static_cast<size_t>(i)]) {
            r.status = not_encoded_status(i);
            s.results.push_back(std::move(r));
            continue;
        }
        const auto & toks = token_lists[static_cast<size_t>(i)];
        r.raw_text = m.tok.decode(toks.data(), static_cast<int32_t>(toks.size()));
        r.full_text = kit::strip_leading_space(r.raw_text);
        transcribe_session::SegmentEntry seg;
        seg.text = r.full_text;
        r.segments.push_back(seg);
        r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
        // A cut-off transcript still counts as a result: the text is delivered, and the status set
        // below tells the caller that it may be incomplete.
        r.has_result = true;
        const uint8_t why = reasons[static_cast<size_t>(i)];
        r.status = why == ENCDEC_STOP_BUDGET       ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED
                   : why == ENCDEC_STOP_REPETITION ? TRANSCRIBE_STATUS_OUTPUT_REPETITION
                                                   : TRANSCRIBE_STATUS_OK;
        r.mel_us = 0;
        // Shared time is split evenly over the encoded items, not measured per item. Three encoded
        // items and 90000 us in total give 30000 us each, however their lengths differ.
        r.encode_us = encode_total / k;
        r.decode_us = decode_total / k;
        s.results.push_back(std::move(r));
    }
    if (switches::perf_debug.on()) {
        log_msg(TRANSCRIBE_LOG_DEBUG,
                "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                B, t_max, span, static_cast<double>(encode_total) / 1000.0, B,
                static_cast<double>(decode_total) / 1000.0);
    }
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::moonshine
