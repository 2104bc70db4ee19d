// Several gigaam utterances in one call: when all fit one encoder pass they
// share one padded graph (padding masks keep the padded frames out of the
// valid ones) and are decoded one by one; otherwise each runs through `run`.
#include <algorithm>
#include <cstdio>

#include "arch/gigaam/gigaam.h"
#include "core/stage_clock.h"
#include "arch/kit/run_guard.h"
#include "arch/kit/sample_time.h"
#include "arch/kit/try.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/batch.h"
#include "runtime/parallel.h"

namespace transcribe::gigaam {

namespace {

using stage_clock::now_us;

// Per item a row of the mask's width whose first min(valid, width) entries are 1.
void fill_stage_mask(ggml_tensor * mask, const std::vector<int32_t> & valid) {
    // A batch with no padding is built without masks, which leaves this tensor null, so there is
    // nothing to fill.
    if (!mask) return;
    const size_t width = static_cast<size_t>(mask->ne[0]);
    std::vector<float> v(width * valid.size(), 0.0f);
    for (size_t i = 0; i < valid.size(); ++i) {
        // A negative count becomes 0 and a count beyond the row is cut to its width. With width 5,
        // a count of 3 gives the row 1 1 1 0 0, and a count of 9 gives five ones.
        const size_t n = std::min(static_cast<size_t>(std::max(valid[i], 0)), width);
        std::fill(v.begin() + static_cast<std::ptrdiff_t>(i * width),
                  v.begin() + static_cast<std::ptrdiff_t>(i * width + n), 1.0f);
    }
    ggml_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
}

}  // namespace

// Expects at least one frame in every item and T equal to the largest count in `frames`, as
// `run_batch` arranges. Each step relies on the one before: the graph is built, then allocated,
// then its inputs are written, then it is computed and read back.
transcribe_status run_batch_encode(GigaamSession & s, const GigaamModel & m,
                                   const std::vector<std::vector<float>> & mels, const std::vector<int32_t> & frames,
                                   int32_t num_mels, int32_t T, int64_t mel_us, const int32_t * n_samples) {
    const int32_t n = static_cast<int32_t>(mels.size());
    // 1, 2.
    const bool masked = std::any_of(frames.begin(), frames.end(), [T](int32_t f) { return f < T; });
    pack_pad_channel_major(s.slice, mels, frames, num_mels, T);
    // 3.
    TRANSCRIBE_TRY(fresh_compute_ctx(s));
    // 4, 5.
    const EncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, m.hp, T, m.backend_name.c_str(), m.conv_switches, n,
                                                 masked);
    // The builder signals failure through null fields and has no status of its own.
    if (!g.mel_in || !g.output || !g.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    transcribe_status st = alloc_encoder_graph(s, m, g.graph);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Inputs can be written only after allocation, because until then the tensors have no memory
    // behind them. The packed buffer must cover the whole [T, num_mels, n] input.
    ggml_backend_tensor_set(g.mel_in, s.slice.data(), 0, s.slice.size() * sizeof(float));
    // 6.
    if (!g.encoded || g.encoded->ne[0] <= 0 || g.encoded->ne[1] <= 0) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    const int32_t D = static_cast<int32_t>(g.encoded->ne[0]), T_enc = static_cast<int32_t>(g.encoded->ne[1]);
    // 7.
    std::vector<int32_t> lengths(static_cast<size_t>(n), T_enc);
    // T is the longest item, so a shorter one means n is at least 2. That is also what the builder
    // needs to create the mask inputs, so they exist here. Without masks every item fills T and
    // keeps the length T_enc.
    if (masked) {
        std::vector<int32_t> s1(lengths.size()), s2(lengths.size());
        for (size_t i = 0; i < lengths.size(); ++i) {
            // Each stride-2 convolution halves the frame count, rounding up, and these formulas
            // match the builder's T1 and T. With T = 17 and 10 valid frames, the first stage keeps
            // 5 of 9 and the second keeps 3 of 5, so `lengths` is 3. The divisions rely on
            // `frames` being at least 1.
            lengths[i] = std::min((frames[i] - 1) / 4 + 1, T_enc);
            s1[i] = (frames[i] - 1) / 2 + 1;
            s2[i] = (frames[i] - 1) / 4 + 1;
        }
        fill_keypad_mask(g.attn_pad_mask, lengths, T_enc, n);
        fill_valid_frame_mask(g.conv_pad_mask, lengths, T_enc, n);
        fill_stage_mask(g.mask_s1, s1);
        fill_stage_mask(g.mask_s2, s2);
    }
    // 8.
    std::vector<int32_t> pos(static_cast<size_t>(T_enc));
    // One position row serves the whole batch: padding sits at the tail, so frame i has position i
    // in every item.
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    // 9.
    const int64_t t0 = now_us();
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "gigaam run_batch: graph_compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // Covers the graph computation alone, without the building, the uploads or the readback.
    const int64_t encode_us = now_us() - t0;
    s.last_out = g.output;
    // 10.
    if (debug::enabled() && debug::dump_all_blocks_requested()) {
        debug::dump_tensor("enc.subsample.out", g.subsample_out, "encoder.subsample");
        debug::dump_tensor("enc.block.0.after_attn", g.block0_after_attn, "encoder.block.0");
        debug::dump_tensor("enc.block.0.after_conv", g.block0_after_conv, "encoder.block.0");
        for (size_t i = 0; i < g.block_outs.size(); ++i) {
            // Large enough for any index: 10 characters of prefix, up to 20 digits, 4 of suffix
            // and the terminator make 35.
            char name[48];
            std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
            debug::dump_tensor(name, g.block_outs[i], "encoder.block.bisect");
        }
    }
    // 11.
    s.enc_out.resize(static_cast<size_t>(n) * static_cast<size_t>(T_enc) * static_cast<size_t>(D));
    // Reads `encoded` and not `output`, which is a transposed copy when debugging is on. In [D,
    // T_enc, n] order the frames of one item are contiguous, so item i starts at i * T_enc * D.
    ggml_backend_tensor_get(g.encoded, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    // 12.
    return decode_batch_slices(s, n, s.enc_out.data(), static_cast<size_t>(T_enc) * static_cast<size_t>(D),
                               encode_us, mel_us, [&](int32_t i, const float * slice) {
                                   // Passes the item's own length, so the decoder stops before the
                                   // padded frames at the end of its slice.
                                   return decode_and_populate(s, m, slice, lengths[static_cast<size_t>(i)], D, i,
                                                              kit::samples_ms(n_samples[i], m.caps.sample_rate));
                               });
}

transcribe_status run_batch(transcribe_session * session, const float * const * samples, const int32_t * n_samples,
                            int32_t n_items, const transcribe_run_params * params) {
    // 1.
    if (!kit::session_of(session, arch) || !samples || !n_samples || n_items <= 0 ||
        !session->model->backend) {
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    auto & s = static_cast<GigaamSession &>(*session);
    const auto & m = static_cast<const GigaamModel &>(*s.model);
    // 2.
    debug::init();
    // 3.
    const int32_t c = s.n_threads >= 1 ? s.n_threads : default_n_threads(8);
    // Threads are split between items first, and what is left goes to each item's mel computation.
    // With 8 threads, 3 items give 3 workers of 2 threads, while 20 items give 8 workers of 1.
    const int32_t e = std::max(1, std::min(c, n_items));
    const int32_t per_item = std::max(c / e, 1);
    // 4.
    const size_t B = static_cast<size_t>(n_items);
    std::vector<std::vector<float>> mels(B);
    std::vector<int32_t> frames(B, 0);
    const int64_t t0 = now_us();
    // Workers need no lock: both vectors have their final size beforehand, and each call writes
    // only its own entries.
    const bool all_framed = parallel_for_all(n_items, e, [&](int32_t i) {
        const size_t k = static_cast<size_t>(i);
        // One unusable item rules out the shared graph for the whole batch. The serial path then
        // hands every item to `run`, so the others still get their turn.
        if (!samples[i] || n_samples[i] <= 0) return false;
        const transcribe_status st = m.mel.compute(samples[i], n_samples[i], mels[k], frames[k], per_item);
        return st == TRANSCRIBE_STATUS_OK && frames[k] > 0;
    });
    const int64_t mel_us = now_us() - t0;
    // 5, 6, 7.
    if (all_framed) {
        const int32_t T = *std::max_element(frames.begin(), frames.end());
        // The limit is in mel frames, four to each encoder frame. At T = 4 * k_single_pass_frames,
        // (T - 1) / 4 + 1 gives exactly k_single_pass_frames encoder frames.
        if (T <= 4 * k_single_pass_frames) return run_batch_encode(s, m, mels, frames, m.hp.num_mels, T, mel_us, n_samples);
    }
    // Serial path.
    return run_batch_serial(s, samples, n_samples, n_items,
                            [&](const float * x, int32_t n) { return run(&s, x, n, params); });
}

}  // namespace transcribe::gigaam
