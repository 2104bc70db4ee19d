// The qwen3_asr audio encoder: chunk arithmetic, mel packing, the
// convolution stem, the transformer with its projector, and the encoder phase
// of the one-shot run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/stage_clock.h"
#include "arch/qwen3_asr/qwen3_asr.h"
#include "arch/kit/block_dumps.h"
#include "arch/kit/new_graph.h"
#include "blocks/conformer.h"
#include "blocks/conv.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/gelu_erf.h"
#include "runtime/session_compute.h"

namespace transcribe::qwen3_asr {

namespace {

using blocks::input;
using stage_clock::now_us;

// Stride-2 3x3 convolution with a border of 1, bias, GELU.
ggml_tensor * conv_stage(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, bool cpu_gelu) {
    // With kernel 3, stride 2 and border 1, a length n becomes (n + 1) / 2 rounded down, the step
    // that aftercnn_len repeats three times.
    ggml_tensor * y = conformer::conv_2d_f32(ctx, w, x, 2, 2, 1, 1, 1, 1);  // [W', F', C, n]
    // The bias has one value per channel; as [1, 1, C, 1] it broadcasts over width, frequency and
    // chunks.
    y = ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, 1, b->ne[0], 1));
    return gelu_erf(ctx, y, cpu_gelu);
}

using kit::dumped;

// Post norm and the two projections: [d, ...] -> [O, ...].
ggml_tensor * project(ggml_context * ctx, const QwenAsrWeights & w, ggml_tensor * x, bool cpu_gelu,
                      ggml_tensor ** ln_post) {
    ggml_tensor * h = dumped(conformer::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b), "enc.ln_post.out");
    // The single-utterance graph keeps this tensor for dumping; the batched one passes null.
    if (ln_post) *ln_post = h;
    h = gelu_erf(ctx, blocks::linear(ctx, w.proj1_w, h, w.proj1_b), cpu_gelu);
    return blocks::linear(ctx, w.proj2_w, h, w.proj2_b);
}

}  // namespace

// Token count after the three stride-2 stages, each halving and rounding up: 100 -> 50 -> 25 ->
// 13. One frame still gives one token, and 0 gives 0.
int32_t aftercnn_len(int32_t n) { return (((n + 1) / 2 + 1) / 2 + 1) / 2; }

// Derives the sizes that packing, graph building and readback must agree on. Take enc_n_window 50
// and 250 frames: chunks of 100 frames, 3 chunks, 50 frames in the last, 13 tokens per full chunk
// and 7 in the last, so 39 padded and 33 valid tokens.
EncoderTiming compute_encoder_timing(int32_t n_frames, const QwenAsrHParams & hp) {
    EncoderTiming t;
    t.n_frames = n_frames;
    t.chunk_frames = 2 * hp.enc_n_window;
    // Only the frame fields are set on this path; callers detect it by n_chunks below 1.
    if (n_frames <= 0 || hp.enc_n_window <= 0) return t;
    t.n_chunks = (n_frames + t.chunk_frames - 1) / t.chunk_frames;
    // Lies between 1 and chunk_frames: 200 frames in chunks of 100 give 2 chunks with a full last
    // one, not an empty third.
    t.last_chunk_frames = n_frames - (t.n_chunks - 1) * t.chunk_frames;
    const uint32_t nw = static_cast<uint32_t>(hp.enc_n_window);
    // Two halvings instead of three, since the window is already half a chunk: the result equals
    // aftercnn_len(2 * nw) without forming the doubled value.
    t.tokens_per_chunk = static_cast<int32_t>(((nw + 1) / 2 + 1) / 2);
    t.last_chunk_tokens = aftercnn_len(t.last_chunk_frames);
    t.padded_tokens = t.n_chunks * t.tokens_per_chunk;
    t.valid_tokens = t.last_chunk_tokens + (t.n_chunks - 1) * t.tokens_per_chunk;
    const uint32_t nf = static_cast<uint32_t>(n_frames);
    // The length if the frames went through the stem unchunked. It can differ from valid_tokens
    // because rounding up happens once per chunk there: 250 frames give 32 here against 33. The
    // unsigned type keeps n + 1 from overflowing a signed int.
    t.aftercnn_total = static_cast<int32_t>((((nf + 1) / 2 + 1) / 2 + 1) / 2);
    return t;
}

// Cuts a mel matrix stored as one row of n_frames per mel bin into chunks stored as
// [chunk][bin][frame], the memory order of the stem's input tensor.
void pack_mel_chunks(const float * mel, int32_t n_mels, int32_t n_frames, const EncoderTiming & t,
                     std::vector<float> & out) {
    const size_t cf = static_cast<size_t>(std::max(t.chunk_frames, 0));
    // assign clears whatever an earlier call left in out, and its zeros become the padding behind
    // a short last chunk.
    out.assign(static_cast<size_t>(std::max(t.n_chunks, 0)) * static_cast<size_t>(std::max(n_mels, 0)) * cf, 0.0f);
    if (t.n_chunks < 1 || n_mels < 1) return;
    for (int32_t c = 0; c < t.n_chunks; ++c) {
        // The last chunk copies just its real frames. A full-length copy would run past the end of
        // the row into the next mel bin, or past the buffer on the last row.
        const size_t frames = static_cast<size_t>(c == t.n_chunks - 1 ? t.last_chunk_frames : t.chunk_frames);
        for (int32_t r = 0; r < n_mels; ++r) {
            // With 250 frames, 128 bins and chunks of 100, bin 2 of chunk 1 is read from offset 2
            // * 250 + 100 = 600 and written to (128 + 2) * 100 = 13000.
            const float * src = mel + static_cast<size_t>(r) * n_frames + static_cast<size_t>(c) * cf;
            float * dst = out.data() + (static_cast<size_t>(c) * n_mels + r) * cf;
            std::memcpy(dst, src, frames * sizeof(float));
        }
    }
}

// Builds one row per position, with the sines in the first half and the cosines in the second, not
// interleaved. An odd channel count gives zeros, and a size of zero or less gives an empty vector.
std::vector<float> build_sinusoid_pe(int32_t channels, int32_t length, double max_timescale) {
    std::vector<float> pe(static_cast<size_t>(std::max(channels, 0)) * static_cast<size_t>(std::max(length, 0)), 0.0f);
    if (channels <= 0 || length <= 0 || channels % 2 != 0) return pe;
    const int32_t half = channels / 2;
    // Dividing by half - 1 makes the frequencies run from 1 down to exactly 1 / max_timescale.
    // With 4 channels and 10000 they are 1 and 0.0001, so position 1 is about {0.841, 0.0001,
    // 0.540, 1.0}. With two channels the divisor would be zero, hence the special case.
    const double inc = half > 1 ? -std::log(max_timescale) / (half - 1) : 0.0;
    for (int32_t p = 0; p < length; ++p) {
        float * row = pe.data() + static_cast<size_t>(p) * channels;
        for (int32_t j = 0; j < half; ++j) {
            const double a = p * std::exp(inc * j);
            row[j] = static_cast<float>(std::sin(a));
            row[half + j] = static_cast<float>(std::cos(a));
        }
    }
    return pe;
}

// Builds the convolution stem for g chunks, [cf, M, 1, g] in and [d, tpc, g] out. On failure it
// returns without a usable out or graph, so callers must test both before allocating.
SubsampleGraph build_subsample_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                     int32_t g, bool cpu_gelu) {
    SubsampleGraph r;
    if (!ctx || g <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr subsample: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void *>(ctx),
                g);
        return r;
    }
    const int64_t cf = 2LL * hp.enc_n_window, M = hp.enc_num_mel_bins;
    const uint32_t nw = static_cast<uint32_t>(hp.enc_n_window);
    const int64_t tpc = ((nw + 1) / 2 + 1) / 2;
    r.in = input(ctx, GGML_TYPE_F32, "enc.mel_in", cf, M, 1, g);
    // F16 kernels are widened once: the F32 columns of the convolutions
    // multiply F32 kernels only.
    auto widen = [&](ggml_tensor * k) { return k->type == GGML_TYPE_F32 ? k : ggml_cast(ctx, k, GGML_TYPE_F32); };
    ggml_tensor * k0 = widen(w.conv0_w), * k1 = widen(w.conv1_w), * k2 = widen(w.conv2_w);
    ggml_tensor * out = nullptr;
    // Chunks pass through in sub-batches of up to 16 that share the input tensor and the widened
    // kernels: g = 40 gives views of 16, 16 and 8 chunks, joined again along the chunk axis.
    for (int32_t first = 0; first < g; first += 16) {
        const int32_t n = std::min(16, g - first);
        ggml_tensor * x = ggml_view_4d(ctx, r.in, cf, M, 1, n, r.in->nb[1], r.in->nb[2], r.in->nb[3],
                                       static_cast<size_t>(first) * r.in->nb[3]);
        x = conv_stage(ctx, x, k0, w.conv0_b, cpu_gelu);
        x = conv_stage(ctx, x, k1, w.conv1_b, cpu_gelu);
        x = conv_stage(ctx, x, k2, w.conv2_b, cpu_gelu);  // [W', F', C, n]
        // run_subsample sizes its readback from the token arithmetic, so a stem whose real width
        // differs must be refused here and not read with wrong strides.
        if (x->ne[0] != tpc) {
            log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: post-conv W=%lld does not match per_chunk_aftercnn=%lld",
                    static_cast<long long>(x->ne[0]), static_cast<long long>(tpc));
            return r;
        }
        // A token's features: channel-major, frequency within channel.
        x = ggml_cont(ctx, ggml_permute(ctx, x, 2, 0, 1, 3));  // [F', C, W', n]
        x = ggml_reshape_3d(ctx, x, x->ne[0] * x->ne[1], x->ne[2], n);
        x = blocks::matmul(ctx, w.conv_out, x);  // [d, tpc, n]
        out = out ? ggml_concat(ctx, out, x, 2) : x;
    }
    ggml_set_name(out, "enc.subsample.pass");
    // Marking it as an output keeps the allocator from reusing its memory, so it can be read after
    // the compute.
    ggml_set_output(out);
    // The node capacity grows with the number of sub-batches: 20 chunks need 2 and get 2 * 64 +
    // 128 = 256, a full group of 512 gets 32 * 64 + 128 = 2176. Adding operations to the loop
    // means checking this bound.
    r.graph = kit::new_graph(ctx, static_cast<size_t>((g + 15) / 16) * 64 + 128, "qwen3_asr subsample: ggml_new_graph_custom failed");
    if (!r.graph) return r;
    ggml_build_forward_expand(r.graph, out);
    r.out = out;
    return r;
}

// One pre-norm transformer layer: attention and then the feed-forward part, each added back onto
// its unnormalized input. x is [d, T, B]; mask may be null, as in the single-utterance graph. Both
// attention branches must end in the same [hd, nh, T, B] layout, since the code after them is
// shared.
ggml_tensor * build_enc_block(ggml_context * ctx, ggml_tensor * x, ggml_tensor * mask, const QwenAsrEncBlock & b,
                              int32_t d_model, int32_t n_heads, bool flash, bool cpu_gelu) {
    // d_model has to be a multiple of n_heads, otherwise hd is rounded down and the reshapes no
    // longer match in size.
    const int64_t d = d_model, nh = n_heads, hd = d / nh, T = x->ne[1], B = x->ne[2];
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ggml_tensor * h = conformer::layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
    auto heads = [&](ggml_tensor * w, ggml_tensor * bias) {  // [hd, T, nh, B]
        ggml_tensor * p = ggml_reshape_4d(ctx, blocks::linear(ctx, w, h, bias), hd, nh, T, B);
        return ggml_cont(ctx, ggml_permute(ctx, p, 0, 2, 1, 3));
    };
    ggml_tensor * q = heads(b.q_w, b.q_b), * k = heads(b.k_w, b.k_b), * v = heads(b.v_w, b.v_b);
    ggml_tensor * att;
    if (flash) {
        // ggml returns the flash result with heads next to the head dimension already, so unlike
        // the other branch it needs no permute before the reshape.
        att = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, nh, T, B]
        ggml_prec_set_acc(att, GGML_PREC_F32);
    } else {
        // soft_max_ext multiplies by the scale, then adds the mask, then normalizes, so a
        // -INFINITY column ends with weight 0.
        ggml_tensor * kq = ggml_soft_max_ext(ctx, blocks::matmul(ctx, k, q), mask, scale, 0.0f);  // [Tk, Tq, nh, B]
        // ggml's matrix product sums over the first axis of both operands, so the values are
        // transposed to put time first, matching the key axis of kq.
        ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                       // [T, hd, nh, B]
        att = ggml_cont(ctx, ggml_permute(ctx, blocks::matmul(ctx, vt, kq), 0, 2, 1, 3));          // [hd, nh, T, B]
    }
    att = ggml_reshape_3d(ctx, att, d, T, B);
    ggml_tensor * x1 = blocks::linear_residual(ctx, b.out_w, att, b.out_b, x);
    ggml_tensor * h2 = conformer::layer_norm(ctx, x1, b.norm_ffn_w, b.norm_ffn_b);
    ggml_tensor * f = gelu_erf(ctx, blocks::linear(ctx, b.fc1_w, h2, b.fc1_b), cpu_gelu);
    return blocks::linear_residual(ctx, b.fc2_w, f, b.fc2_b, x1);
}

// Graph for a single utterance. The padding of the last chunk is cut off before the first layer,
// so no attention mask is needed, and the tokens of different chunks attend to each other freely.
EncoderGraph build_encoder_graph(ggml_context * ctx, const QwenAsrWeights & w, const QwenAsrHParams & hp,
                                 const EncoderTiming & t, bool flash, bool cpu_gelu) {
    EncoderGraph r;
    r.timing = t;
    if (!ctx || t.n_chunks <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder: invalid arg (ctx=%p, n_chunks=%d)", static_cast<void *>(ctx),
                t.n_chunks);
        return r;
    }
    const int64_t d = hp.enc_d_model, tpc = t.tokens_per_chunk, E = t.valid_tokens, P = t.padded_tokens;
    r.in = input(ctx, GGML_TYPE_F32, "enc.subsample.out", d, tpc, t.n_chunks);
    debug::mark_tensor_for_dump(r.in);
    r.pos = input(ctx, GGML_TYPE_F32, "enc.pos_emb.in", d, tpc);

    // Positions restart in every chunk; the zero tail of the last chunk goes.
    ggml_tensor * x = ggml_reshape_2d(ctx, ggml_cont(ctx, ggml_add(ctx, r.in, r.pos)), d, P);
    // The padding sits in one piece at the end, since only the last chunk can be short, so a view
    // of the first E rows removes it: 39 rows become 33 in the 250-frame case.
    if (E < P) x = ggml_cont(ctx, ggml_view_2d(ctx, x, d, E, x->nb[1], 0));
    x = ggml_reshape_3d(ctx, x, d, E, 1);
    r.pos_add = dumped(x, "enc.pos_add.out");
    char name[64];
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        x = build_enc_block(ctx, x, nullptr, w.enc[static_cast<size_t>(i)], hp.enc_d_model, hp.enc_n_heads, flash,
                            cpu_gelu);
        // With a single layer the first branch wins and block_last stays unset, which is why later
        // uses test it for null.
        if (i == 0) {
            r.block0 = dumped(x, "enc.block.0.out");
        } else if (i == hp.enc_n_layers - 1) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            r.block_last = dumped(x, name);
        }
    }
    ggml_tensor * out = project(ctx, w, x, cpu_gelu, &r.ln_post);
    out = ggml_reshape_2d(ctx, out, out->ne[0], E);
    ggml_set_name(out, "enc.proj.out");
    ggml_set_output(out);
    r.graph = kit::new_graph(ctx, 8192, "qwen3_asr encoder: ggml_new_graph_custom failed");
    if (!r.graph) return r;
    ggml_build_forward_expand(r.graph, out);
    // These are kept as roots of their own besides the output; ggml skips nodes the graph already
    // holds, so nothing is computed twice.
    for (ggml_tensor * m : {r.in, r.pos_add, r.block0, r.block_last, r.ln_post})
        if (m) ggml_build_forward_expand(r.graph, m);
    ggml_build_forward_expand(r.graph, out);
    r.out = out;
    return r;
}

// Same layers as build_encoder_graph, but the utterances have different lengths, so padding stays
// in and the mask hides it. Each utterance occupies g = tokens_per_chunk * max_chunks rows: 13
// tokens and 4 chunks make 52, whether or not it has 4 chunks of audio. The caller fills in, pos
// and mask after allocation.
BatchedEncoderGraph build_encoder_graph_batched(ggml_context * ctx, const QwenAsrWeights & w,
                                                const QwenAsrHParams & hp, int32_t tokens_per_chunk,
                                                int32_t max_chunks, int32_t n, bool flash, bool cpu_gelu) {
    BatchedEncoderGraph r;
    r.n = n;
    r.max_chunks = max_chunks;
    r.tokens_per_chunk = tokens_per_chunk;
    r.g = tokens_per_chunk * max_chunks;
    if (!ctx || max_chunks <= 0 || n <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr encoder(batched): invalid arg (n_chunks_max=%d, n_batch=%d)",
                max_chunks, n);
        return r;
    }
    const int64_t d = hp.enc_d_model, tpc = tokens_per_chunk, g = r.g;
    r.in = input(ctx, GGML_TYPE_F32, "enc.subsample.out", d, tpc, static_cast<int64_t>(n) * max_chunks);
    r.pos = input(ctx, GGML_TYPE_F32, "enc.pos_emb.in", d, tpc);
    // The axis of size 1 broadcasts one mask over the heads. The element type follows the
    // attention branch, and the caller's upload must use the same type.
    r.mask = ggml_new_tensor_4d(ctx, flash ? GGML_TYPE_F16 : GGML_TYPE_F32, g, g, 1, n);
    ggml_set_name(r.mask, "enc.attn_mask.in");
    ggml_set_input(r.mask);

    // Folding chunks into utterances by reshape alone works because the caller stores the
    // max_chunks chunks of an utterance next to each other.
    ggml_tensor * x = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_add(ctx, r.in, r.pos)), d, g, n);
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        x = build_enc_block(ctx, x, r.mask, w.enc[static_cast<size_t>(i)], hp.enc_d_model, hp.enc_n_heads, flash,
                            cpu_gelu);
    }
    r.out = project(ctx, w, x, cpu_gelu, nullptr);  // [O, g, n]
    ggml_set_name(r.out, "enc.proj.out");
    ggml_set_output(r.out);
    r.graph = kit::new_graph(ctx, 8192, "qwen3_asr encoder(batched): ggml_new_graph_custom failed");
    if (!r.graph) {
        // Clears the output so that a caller testing either field sees the failure.
        r.out = nullptr;
        return r;
    }
    ggml_build_forward_expand(r.graph, r.out);
    return r;
}

// Runs the stem from host memory to host memory. The caller must have reset compute_ctx and set up
// the scheduler, because the graphs are built in that context. Zero chunks give an empty out and
// success.
transcribe_status run_subsample(QwenAsrSession & s, const QwenAsrModel & m, const float * packed, int32_t n_chunks,
                                const EncoderTiming & t, std::vector<float> & out) {
    const QwenAsrHParams & hp = m.hp;
    const size_t per_in = static_cast<size_t>(2 * hp.enc_n_window) * hp.enc_num_mel_bins;
    const size_t per_out = static_cast<size_t>(hp.enc_d_model) * t.tokens_per_chunk;
    out.resize(static_cast<size_t>(n_chunks) * per_out);
    // One graph of g chunks evaluated for `groups` consecutive groups.
    auto run_groups = [&](int32_t g, int32_t first, int32_t groups) -> transcribe_status {
        SubsampleGraph sg = build_subsample_graph(s.compute_ctx, m.w, hp, g, cpu_gelu(m));
        if (!sg.out || !sg.graph) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        // Allocation happens once per graph; the loop below then reuses it and swaps just the
        // input data.
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, sg.graph, k_tag, __LINE__, -1)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: subsample graph allocation failed — out of memory.");
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        configure_session_threads(s, s.n_threads);
        for (int32_t k = 0; k < groups; ++k) {
            const size_t c0 = static_cast<size_t>(first) + static_cast<size_t>(k) * g;
            ggml_backend_tensor_set(sg.in, packed + c0 * per_in, 0, static_cast<size_t>(g) * per_in * sizeof(float));
            const ggml_status gs = ggml_backend_sched_graph_compute(s.sched, sg.graph);
            if (gs != GGML_STATUS_SUCCESS) {
                log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: subsample graph compute failed (%d)", static_cast<int>(gs));
                return TRANSCRIBE_STATUS_BACKEND_ERROR;
            }
            // Read back inside the loop, because the next group overwrites the same output tensor.
            ggml_backend_tensor_get(sg.out, out.data() + c0 * per_out, 0, static_cast<size_t>(g) * per_out * sizeof(float));
        }
        return TRANSCRIBE_STATUS_OK;
    };
    constexpr int32_t kGroup = 512;
    // 1100 chunks give whole = 2 and rest = 76: one 512-chunk graph runs at offsets 0 and 512,
    // then a second graph of 76 runs at 1024. A graph has a fixed size, so the remainder needs its
    // own.
    const int32_t whole = n_chunks / kGroup, rest = n_chunks % kGroup;
    if (whole > 0) {
        const transcribe_status st = run_groups(kGroup, 0, whole);
        if (st) return st;
    }
    if (rest > 0) return run_groups(rest, whole * kGroup, 1);
    return TRANSCRIBE_STATUS_OK;
}

// First half of the encoder phase: leaves the mel matrix in s.mel and its chunk layout in t, both
// of which encode_audio needs afterwards.
transcribe_status encode_features(QwenAsrSession & s, const QwenAsrModel & m, const float * pcm, int32_t n_samples,
                                  EncoderTiming & t) {
    if (!m.mel) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: model has no MelFrontend");
        return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
    const int64_t t0 = now_us();
    int32_t n_mels = 0, n_frames = 0;
    const transcribe_status st =
        m.mel->compute(pcm, static_cast<size_t>(n_samples), s.mel, n_mels, n_frames, s.n_threads, 0);
    if (st) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
        return st;
    }
    s.mel_us = now_us() - t0;
    if (debug::enabled()) {
        const int64_t shape[2] = {n_mels, n_frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(n_mels) * n_frames, shape, 2,
                             "frontend.mel.norm");
    }
    t = compute_encoder_timing(n_frames, m.hp);
    // Reached when the frontend yields no frames; encode_audio relies on at least one chunk.
    if (t.n_chunks < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", n_frames);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    return TRANSCRIBE_STATUS_OK;
}

// Second half of the encoder phase: takes s.mel and the matching t, runs stem and transformer, and
// leaves n_audio rows of enc_output_dim floats in s.audio. n_audio is zeroed first, so it reads 0
// after a failure.
transcribe_status encode_audio(QwenAsrSession & s, const QwenAsrModel & m, const EncoderTiming & t,
                               int32_t & n_audio) {
    const QwenAsrHParams & hp = m.hp;
    n_audio = 0;
    if (!audio_lm::reset_compute_ctx(s, 16)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: ggml_init for compute_ctx failed");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    if (!ensure_session_sched(s, m.plan, 16384, k_tag)) return TRANSCRIBE_STATUS_BACKEND_ERROR;

    const int64_t t0 = now_us();
    std::vector<float> packed, stem;
    pack_mel_chunks(s.mel.data(), m.mel->config().num_mels, t.n_frames, t, packed);
    transcribe_status st = run_subsample(s, m, packed.data(), t.n_chunks, t, stem);
    if (st) return st;
    const int64_t stem_us = now_us() - t0;

    EncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, hp, t, s.enc_flash, cpu_gelu(m));
    if (!g.graph || !g.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // The stem's tensors are given up here; their result is already in the host vector stem.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, k_tag, __LINE__, -1)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: encoder graph allocation failed — out of memory.");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_tensor_set(g.in, stem.data(), 0, stem.size() * sizeof(float));
    const std::vector<float> pe = build_sinusoid_pe(hp.enc_d_model, t.tokens_per_chunk, 10000.0);
    ggml_backend_tensor_set(g.pos, pe.data(), 0, pe.size() * sizeof(float));
    configure_session_threads(s, s.n_threads);
    const int64_t t1 = now_us();
    const ggml_status gs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "qwen3_asr run: encoder graph compute failed (%d)", static_cast<int>(gs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // Counts packing, stem and transformer compute, but not the graph setup between them.
    // enc_build_us below spans t0 to t1 and so contains the stem time too, which means the two
    // overlap and shouldn't be added.
    s.encode_us = stem_us + (now_us() - t1);
    s.enc_compute_us = now_us() - t1;
    s.enc_build_us = t1 - t0;
    if (debug::enabled()) {
        debug::dump_tensor("enc.subsample.out", g.in, "enc.subsample");
        debug::dump_tensor("enc.pos_add.out", g.pos_add, "enc.pos_add");
        if (g.block0) debug::dump_tensor("enc.block.0.out", g.block0, "enc.block.0");
        if (g.block_last) debug::dump_tensor(ggml_get_name(g.block_last), g.block_last, "enc.block.last");
        if (g.ln_post) debug::dump_tensor("enc.ln_post.out", g.ln_post, "enc.ln_post");
        debug::dump_tensor("enc.proj.out", g.out, "enc.proj");
    }
    const int64_t t2 = now_us();
    // Taken from the graph, where the projector output was shaped to E rows, so it equals
    // t.valid_tokens.
    n_audio = static_cast<int32_t>(g.out->ne[1]);
    s.audio.resize(static_cast<size_t>(n_audio) * hp.enc_output_dim);
    ggml_backend_tensor_get(g.out, s.audio.data(), 0, s.audio.size() * sizeof(float));
    s.enc_read_us = now_us() - t2;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::qwen3_asr
