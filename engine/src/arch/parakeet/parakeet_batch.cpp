// Batch runs: utterances short enough for one encoder pass are encoded
// together (features computed in parallel, padded into one tensor, one
// batched encoder graph) and decoded one by one on their own slices of the
// output; otherwise each utterance goes through the single-run paths.
#include "arch/parakeet/parakeet_batch.h"

#include <algorithm>
#include <cstdio>

#include "arch/parakeet/encoder_graph.h"
#include "arch/parakeet/longform.h"
#include "arch/parakeet/parakeet_run.h"
#include "arch/parakeet/session_scratch.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/out_of_memory.h"
#include "backend/transcribe_backend.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/batch.h"
#include "runtime/parallel.h"
#include "runtime/session_compute.h"

namespace transcribe::parakeet {

namespace {

using stage_clock::Clock;
using stage_clock::us_since;

// Picks a route for the whole batch and carries it out. One valid item too long for a segment, in
// a model with a voice-activity head, sends all items to run_serial with long-form; an invalid
// item or failed features send them there without it. The serial route records a status per item
// and goes on, while the batched route returns at the first error in its shared encoder pass. Both
// work in the session's scratch members, so one session cannot run two batches at once.
bool valid_item(const float * const * samples, const int32_t * n_samples, int32_t i) {
    return samples[i] && n_samples[i] >= 1;
}

// One utterance after another. with_longform: items longer than one
// segment of a model with a voice-activity head run long-form.
transcribe_status run_serial(ParakeetSession & s, const ParakeetModel & m, const float * const * samples,
                             const int32_t * n_samples, int32_t n_items, const transcribe_run_params & params,
                             bool with_longform) {
    const longform::Params lp = longform::longform_params(m.hp);
    for (int32_t i = 0; i < n_items; ++i) {
        // Checked between items: results already gathered stay in the session when the run is
        // stopped.
        if (kit::stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        // An invalid item still gets a result, so results keep the same order and positions as the
        // inputs.
        if (!valid_item(samples, n_samples, i)) {
            transcribe_session::ResultSet r;
            r.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
            s.results.push_back(std::move(r));
            continue;
        }
        s.clear_result();
        // The times are reset per item, so each captured result carries only its own.
        s.mel_us = s.encode_us = s.decode_us = 0;
        transcribe_status st;
        if (with_longform && m.hp.has_vad_head && !longform::fits_one_segment(n_samples[i], lp)) {
            st = longform::run_longform(s, m, samples[i], n_samples[i], params);
        } else {
            st = run_one_shot_inner(s, m, samples[i], n_samples[i], params);
        }
        // A failed item is recorded with its status and the loop goes on; the function itself then
        // still returns OK.
        s.results.push_back(s.capture_result(st));
    }
    return TRANSCRIBE_STATUS_OK;
}

void dump_batch_encoder(const EncoderBuild & b) {
    // Diagnostics only, and only when dumping of all blocks is requested. It reads graph tensors,
    // so it has to follow the compute step.
    if (!debug::enabled() || !debug::dump_all_blocks_requested()) return;
    if (b.pre_encode_out) debug::dump_tensor("enc.pre_encode.out", b.pre_encode_out, "encoder.pre_encode");
    dump_block_outputs(b, "encoder.block.bisect", "encoder.block.bisect");
}

}  // namespace

transcribe_status run_batch_encode(ParakeetSession & s, const ParakeetModel & m,
                                   const std::vector<std::vector<float>> & features,
                                   const std::vector<int32_t> & frames, const std::vector<int64_t> & sample_counts,
                                   int32_t n_mels, int32_t max_frames, int64_t mel_us,
                                   const transcribe_run_params & params) {
    // The features, frames and sample_counts lists run in parallel, one entry per item, and
    // max_frames must be at least the largest entry of frames.
    const ParakeetHParams & hp = m.hp;
    const int32_t B = static_cast<int32_t>(features.size());
    const int32_t F = max_frames;

    // 1-2. Padded features.
    bool needs_masks = hp.length_mask;
    // One item shorter than the padded width is enough: frames {300, 500} with F 500 need masks,
    // or the padding of item 0 would be treated as speech.
    for (int32_t f : frames) needs_masks = needs_masks || f < F;
    pack_pad_channel_major(s.features, features, frames, n_mels, F);

    // 3-4. Graph.
    const size_t n_tensors = static_cast<size_t>(hp.n_layers) * 256 + 1024 +
                             static_cast<size_t>(kMaxPreEncodeChunks) * kPreEncodeChunkNodes;
    // Room for the graph and its tensor descriptors, never below 4 MiB. A 24-layer model counts 24
    // * 256 + 1024 = 7168 descriptors before those of the pre-encode chunks are added.
    const size_t ctx_bytes = std::max<size_t>(
        size_t(4) << 20, ggml_graph_overhead_custom(kEncoderGraphNodes, false) + n_tensors * ggml_tensor_overhead());
    if (!renew_compute_context(s, ctx_bytes)) {
        return kit::oom("parakeet run_batch: ggml_init for compute_ctx failed");
    }
    EncoderBuild b = build_encoder_graph(s.compute_ctx, m.w, hp, F, kv_cast_for(s.kv_type), m.choices, B,
                                         needs_masks);
    if (!b.mel_in || !b.output || !b.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

    // 5. Scheduler and upload.
    transcribe_status st = ensure_session_scheduler(s, m, "parakeet run_batch: ggml_backend_sched_new failed");
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // The scheduler must drop the previous graph's allocations before it takes a new one.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, b.graph, "parakeet", __LINE__, static_cast<int64_t>(F) * B)) {
        return kit::oom("parakeet run_batch: ggml_backend_sched_alloc_graph failed");
    }
    // Inputs can be uploaded only from here on, because the graph's tensors get their memory in
    // the allocation above.
    ggml_backend_tensor_set(b.mel_in, s.features.data(), 0, ggml_nbytes(b.mel_in));

    // 6. Output geometry.
    const int32_t d = static_cast<int32_t>(b.output->ne[0]);
    // T is the encoder length of the padded width, shared by all items; an item's own length is
    // worked out in step 7.
    const int32_t T = static_cast<int32_t>(b.output->ne[1]);
    if (d < 1 || T < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run_batch: encoder output has degenerate shape [%d, %d]", d, T);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }

    // 7. Valid lengths. A batch graph always carries masks; items of full
    //    length come out with every frame valid.
    std::vector<int32_t> valid(static_cast<size_t>(B), T);
    if (b.conv_pad_mask_in || b.key_pad_mask_in || !b.pre_chunks.empty()) {
        std::vector<std::vector<int64_t>> stages;
        std::vector<int64_t> mel_frames;
        for (int32_t i = 0; i < B; ++i) {
            const size_t k = static_cast<size_t>(i);
            // Stage lengths come from both the sample count and the mel frame count of the item,
            // not from the padded width.
            stages.push_back(pre_encode_stage_lengths(hp, sample_counts[k], frames[k]));
            mel_frames.push_back(frames[k]);
        }
        const bool masked_graph = b.conv_pad_mask_in != nullptr;
        std::vector<int32_t> lens = fill_length_masks(b.pre_chunks, b.key_pad_mask_in, b.conv_pad_mask_in, stages,
                                                      mel_frames, T);
        // The computed lengths count only if the graph has a convolution mask; otherwise each item
        // keeps all T frames.
        if (masked_graph) valid = lens;
    }

    // 8. Positions and attention masks.
    fill_attention_inputs(b, hp.d_model, s.pos_scratch);

    // 9. Language prompt.
    if (b.prompt_in) {
        // The run has one language, so a single prompt id is resolved and applied to every item.
        // An unknown language ends the whole batch, not one item.
        const int32_t id = resolve_prompt_id(hp, params.language);
        if (id < 0) {
            const bool has = params.language != nullptr;
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run_batch: language %s%s%s not in prompt dictionary",
                    has ? "\"" : "", has ? params.language : "<null>", has ? "\"" : "");
            return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
        }
        const int32_t width = static_cast<int32_t>(b.prompt_in->ne[0]);
        // Fails when the id does not fit the prompt width of the graph, which is checked before
        // anything is uploaded.
        if (!fill_prompt_one_hot(s.prompt_scratch, width, T, B, {id})) {
            log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run_batch: prompt_id %d out of range [0, %d)", id, width);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        ggml_backend_tensor_set(b.prompt_in, s.prompt_scratch.data(), 0, ggml_nbytes(b.prompt_in));
    }

    // 10. Compute.
    const auto t0 = Clock::now();
    // The thread count is set before the compute call, which is timed as one step for the batch.
    configure_session_threads(s, s.n_threads);
    const ggml_status cst = ggml_backend_sched_graph_compute(s.sched, b.graph);
    if (cst != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "parakeet run_batch: graph_compute failed (%d)", static_cast<int>(cst));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    const int64_t encode_us = us_since(t0);
    s.encode_us = encode_us;

    // 11-12.
    dump_batch_encoder(b);
    // The host copy holds d floats per frame, T frames per item. With B 4, T 100 and d 512 that is
    // 204800 floats, and item 2 starts at 2 * 100 * 512 = 102400.
    s.enc_host.resize(static_cast<size_t>(B) * T * d);
    ggml_backend_tensor_get(b.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));

    // 13-14. Per-item decoding.
    const char * dump_name = hp.has_prompt && b.enc_prompted ? "dec.enc_out_prompted" : nullptr;
    if (debug::enabled() && hp.has_prompt) {
        for (int32_t i = 0; i < B; ++i) {
            char name[48];
            std::snprintf(name, sizeof name, "dec.enc_out.b%d", i);
            // Only the valid frames of an item are dumped, so the shape differs between items
            // although the slices are equally long.
            const int64_t shape[2] = {valid[static_cast<size_t>(i)], d};
            debug::dump_host_f32(name, s.enc_host.data() + static_cast<size_t>(i) * T * d,
                                 static_cast<int64_t>(valid[static_cast<size_t>(i)]) * d, shape, 2, "decoder.enc_out");
        }
    }
    // Slices are T * d floats apart whatever an item's valid length, matching the layout copied
    // above.
    return decode_batch_slices(s, B, s.enc_host.data(), static_cast<size_t>(T) * d, encode_us, mel_us,
                               [&](int32_t i, const float * slice) {
                                   s.decode_us = 0;
                                   // Decoding stops at the item's valid length, so frames that
                                   // come from padding produce no tokens.
                                   const int32_t n = std::min(valid[static_cast<size_t>(i)], T);
                                   return decode_and_populate(s, m, params, slice, n, d, i, dump_name);
                               });
}

transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params) {
    // The cast gives null for a session of another family, which the next line rejects along with
    // missing arguments.
    auto * s = dynamic_cast<ParakeetSession *>(session);
    if (!s || !samples || !n_samples || n_items < 1 || !params) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const auto * m = dynamic_cast<const ParakeetModel *>(s->model);
    if (!m || m->plan.backends.empty() || !m->mel) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

    debug::init();
    // Diarization is not a reason to refuse the batch: after the warning it runs on as usual.
    if (params->diarize == TRANSCRIBE_TOGGLE_ON && m->diarizer) {
        log_msg(TRANSCRIBE_LOG_WARN,
                "parakeet: diarize=ON is not yet supported in transcribe_run_batch; utterances are decoded "
                "single-speaker (use transcribe_run for multitalker)");
    }

    // Route: a long item of a model with a voice-activity head takes the
    // serial route with long-form.
    if (m->hp.has_vad_head) {
        const longform::Params lp = longform::longform_params(m->hp);
        for (int32_t i = 0; i < n_items; ++i) {
            // Invalid items are passed over in this search; they are dealt with by whichever route
            // is taken.
            if (valid_item(samples, n_samples, i) && !longform::fits_one_segment(n_samples[i], lp)) {
                return run_serial(*s, *m, samples, n_samples, n_items, *params, true);
            }
        }
    }

    // Batched route: features of every item, in parallel.
    const size_t B = static_cast<size_t>(n_items);
    // All lists get their full size before the parallel step, so each worker writes only its own
    // entry and no vector grows while others use it.
    std::vector<std::vector<float>> features(B);
    std::vector<int32_t> mels(B, 0), frames(B, 0);
    std::vector<int64_t> counts(B, 0);
    const auto t0 = Clock::now();
    const bool all_ok = parallel_for_all(n_items, s->n_threads, [&](int32_t i) {
        const size_t k = static_cast<size_t>(i);
        if (!valid_item(samples, n_samples, i)) return false;
        counts[k] = n_samples[i];
        const transcribe_status st =
            m->mel->compute(samples[i], static_cast<size_t>(n_samples[i]), features[k], mels[k], frames[k], 1, 0);
        // No frames counts as a failure too, since such an item would have nothing to encode.
        return st == TRANSCRIBE_STATUS_OK && frames[k] >= 1;
    });
    // One bad item does not spoil the others: the serial route computes everything again and
    // reports the failure on that item alone.
    if (!all_ok) return run_serial(*s, *m, samples, n_samples, n_items, *params, false);
    const int64_t mel_us = us_since(t0);
    const int32_t M = *std::max_element(mels.begin(), mels.end());
    // The longest item sets the padded width. With at least one item, checked on entry, the lists
    // are not empty and the maximum exists.
    const int32_t F = *std::max_element(frames.begin(), frames.end());
    return run_batch_encode(*s, *m, features, frames, counts, M, F, mel_us, *params);
}

}  // namespace transcribe::parakeet
