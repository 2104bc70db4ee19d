// The granite_speech audio side: stacked mel input, the block-attention
// conformer encoder graph, the windowed query-transformer projector graph,
// and the encode stage that runs both on the session's scheduler.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "core/stage_clock.h"
#include "arch/granite_speech/granite_speech.h"
#include "arch/kit/graph_shaw.h"
#include "arch/kit/block_dumps.h"
#include "arch/kit/new_graph.h"
#include "blocks/conformer.h"
#include "blocks/conv.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "blocks/shaw_attention.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/session_compute.h"

namespace transcribe::granite {

namespace {

using stage_clock::now_us;

using blocks::input;

using kit::dumped;

// Norm over the first axis with epsilon `eps`, times weight plus bias.
ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

// Convolution module on x [E, T] -> [E, T].
ggml_tensor * conv_module(ggml_context * ctx, ggml_tensor * x, const GraniteEncBlock & w, const GraniteHParams & hp) {
    // G is the channel count inside the module and T the frame count. The output has the shape of
    // the input, so the caller can add it to x as a residual.
    const int64_t E = hp.enc_hidden, G = E * hp.enc_conv_expansion, T = x->ne[1];
    const int K = hp.enc_conv_kernel;
    ggml_tensor * y = layer_norm(ctx, x, w.norm_conv_w, w.norm_conv_b, k_enc_norm_eps);
    // The pointwise kernel is stored as [1, E, 2G]. A convolution of width 1 is a matrix product
    // per frame, so dropping the unit axis lets the linear helper do it.
    y = blocks::linear(ctx, ggml_reshape_2d(ctx, w.pw1_w, E, 2 * G), y, w.pw1_b);  // [2G, T]
    // Gated linear unit: the first G values of each frame are the signal, the next G its gate.
    // Both views keep y's row stride nb[1], because a row is still 2G values long.
    ggml_tensor * a = ggml_view_2d(ctx, y, G, T, y->nb[1], 0);
    ggml_tensor * g = ggml_view_2d(ctx, y, G, T, y->nb[1], G * ggml_element_size(y));
    y = ggml_mul(ctx, a, ggml_sigmoid(ctx, g));                    // [G, T]
    // The depthwise convolution slides along the first axis, so time has to come first. The
    // transpose is only a view, and ggml_cont gives it contiguous memory.
    ggml_tensor * t = ggml_cont(ctx, ggml_transpose(ctx, y));      // [T, G]
    // Stride 1 with (K - 1) / 2 frames of padding at each end keeps T: K = 15 pads 7 and 7, and T
    // + 14 - 15 + 1 = T.
    t = conformer::conv_1d_dw_f32(ctx, w.dw_w, t, 1, (K - 1) / 2, 1);  // [T, G, 1]
    t = ggml_reshape_2d(ctx, t, t->ne[0], G);
    // bn_scale and bn_shift are not file tensors. fuse_batch_norm derives them at load time, so it
    // must have run before this graph is built.
    t = ggml_silu(ctx, conformer::fused_batch_norm(ctx, t, w.bn_scale, w.bn_shift));
    t = ggml_cont(ctx, ggml_transpose(ctx, t));  // [G, T]
    return blocks::linear(ctx, ggml_reshape_2d(ctx, w.pw2_w, G, E), t, w.pw2_b);
}

}  // namespace

// Turns PCM into the encoder's input rows, two mel frames side by side in each. T is cleared
// first, so a failed call leaves it at 0 and not at an older count.
transcribe_status compute_mel_encoder_input(const MelFrontend & mel, const float * pcm, int32_t n_samples,
                                            int32_t threads, std::vector<float> & out, int32_t & T) {
    T = 0;
    if (!pcm || n_samples < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    std::vector<float> bands;
    int32_t n_mels = 0, frames = 0;
    const transcribe_status st = mel.compute(pcm, static_cast<size_t>(n_samples), bands, n_mels, frames, threads, 0);
    if (st != TRANSCRIBE_STATUS_OK) return st;
    // Frames are consumed in pairs, so an odd last one is dropped: 101 frames become 100 and give
    // T = 50. A single frame becomes 0 and is refused on the next line.
    if (frames % 2 != 0) --frames;
    if (frames <= 1 || n_mels < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // The front end stores one band after another. The distance between bands comes from the
    // buffer size and not from frames, because frames may just have been lowered by one.
    const int64_t stride = static_cast<int64_t>(bands.size()) / n_mels;
    // With a shorter stride the last frames of a band would be read from the next band, and those
    // of the last band from beyond the buffer.
    if (stride < frames) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite: mel buffer stride (%d) < expected frames (%d)",
                static_cast<int>(stride), frames);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    T = frames / 2;
    const size_t M = static_cast<size_t>(n_mels);
    out.assign(static_cast<size_t>(T) * 2 * M, 0.0f);
    for (int32_t t = 0; t < T; ++t) {
        float * row = out.data() + static_cast<size_t>(t) * 2 * M;
        for (size_t m = 0; m < M; ++m) {
            const float * band = bands.data() + m * static_cast<size_t>(stride);
            // This transposes from band-major to frame-major while stacking. With M = 80, row 3
            // takes frame 6 into places 0 to 79 and frame 7 into places 80 to 159.
            row[m] = band[2 * t];
            row[M + m] = band[2 * t + 1];
        }
    }
    return TRANSCRIBE_STATUS_OK;
}

// Gives the row of the relative position table for each of the 2C - 1 distances possible inside a
// block, in descending order. Row max_pos_emb is distance 0. With C = 200 and max_pos_emb = 512
// the rows run from 711 down to 313. check_hparams keeps C at or below max_pos_emb, so they stay
// inside the table of 2 * max_pos_emb + 1 rows.
std::vector<int32_t> precompute_pos_rows(int32_t C, int32_t max_pos_emb) {
    std::vector<int32_t> rows(static_cast<size_t>(C > 0 ? 2 * C - 1 : 0));
    for (int32_t k = 0; k < 2 * C - 1; ++k) rows[static_cast<size_t>(k)] = max_pos_emb + (C - 1 - k);
    return rows;
}

// Builds the additive attention mask of the last block, with queries as rows and keys as columns.
// A full block (rem == C) stays all zero.
std::vector<float> precompute_last_block_mask(int32_t C, int32_t rem) {
    std::vector<float> mask(static_cast<size_t>(C) * static_cast<size_t>(C), 0.0f);
    if (rem > 0 && rem < C) {
        // The padded keys are hidden from all queries, the padded queries included, so each row
        // keeps rem finite entries and its softmax is defined. With C = 4 and rem = 3, column 3 is
        // minus infinity in all four rows.
        for (int32_t q = 0; q < C; ++q)
            for (int32_t k = rem; k < C; ++k) mask[static_cast<size_t>(q) * C + k] = -INFINITY;
    }
    return mask;
}

// Only describes the computation. encode_audio allocates the graph, fills the inputs and runs it.
// On refusal the graph pointer is left unset, which encode_audio reports as a load error.
EncoderGraph build_encoder_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp, int32_t T,
                                 bool flash) {
    (void) flash;  // the block attention has one form
    EncoderGraph r;
    const int32_t C = hp.enc_context_size, E = hp.enc_hidden;
    if (!ctx || T < 1 || C < 1) return r;
    // Rounds up to whole blocks, and rem is the number of real frames in the last one, from 1 to
    // C. T = 450 with C = 200 gives 3 blocks, rem = 50 and 150 frames of padding; T = 400 gives 2
    // blocks, rem = 200 and no padding.
    r.n_blocks = (T + C - 1) / C;
    r.rem = T - C * (r.n_blocks - 1);
    const int64_t T_pad = static_cast<int64_t>(C) * r.n_blocks;

    // 1. Inputs and the input linear layer.
    r.mel = input(ctx, GGML_TYPE_F32, "enc.mel_in", hp.enc_input_dim, T);
    r.pos_rows = input(ctx, GGML_TYPE_I32, "enc.pos_rows", 2 * C - 1);
    r.block_mask = input(ctx, GGML_TYPE_F32, "enc.last_block_mask", C, C, r.n_blocks);
    // Created only when the last block is short. encode_audio tests the pointer before filling it,
    // and the attention is handed the same pointer.
    if (T < T_pad) r.zero_pad = input(ctx, GGML_TYPE_F32, "enc.zero_pad", E, T_pad - T);
    ggml_tensor * x = dumped(blocks::linear(ctx, w.input_w, r.mel, w.input_b), "enc.input_linear.out");
    r.debug.push_back(x);

    // Outputs after a number of finished blocks, in block order; 0 finished
    // blocks is the input linear layer's output.
    std::vector<ggml_tensor *> kept;
    // x is captured by reference, so a call stores whatever x is at that moment and its place in
    // the loop matters. The kept tensors follow block order and not list order: a list of 7, 3
    // yields the output of block 3 first.
    auto remember = [&](int32_t finished) {
        for (int32_t e : hp.cat_hidden_layers) {
            if (e == finished) {
                kept.push_back(x);
                return;
            }
        }
    };
    remember(0);

    // 2. The blocks.
    const int32_t L = hp.enc_n_layers, mid = L / 2;
    char name[GGML_MAX_NAME];
    for (int32_t i = 0; i < L; ++i) {
        const GraniteEncBlock & b = w.enc[static_cast<size_t>(i)];
        x = conformer::macaron_ff_residual(ctx, x, b.norm_ff1_w, b.norm_ff1_b, b.ff1_up_w, b.ff1_up_b, b.ff1_down_w,
                                           b.ff1_down_b);
        const granite_conformer::ShawAttnWeights aw = kit::shaw_weights(b);
        ggml_tensor * att = granite_conformer::shaw_block_attn(ctx, x, r.zero_pad, nullptr, r.block_mask, aw,
                                                               hp.enc_n_heads, hp.enc_head_dim, C, r.n_blocks, T,
                                                               k_enc_norm_eps, r.pos_rows);
        // Handing back a fresh, empty EncoderGraph discards the inputs made so far, so the caller
        // cannot mistake a half-built graph for a usable one.
        if (!att) return EncoderGraph{};
        x = ggml_add(ctx, x, att);
        x = ggml_add(ctx, x, conv_module(ctx, x, b, hp));
        x = conformer::macaron_ff_residual(ctx, x, b.norm_ff2_w, b.norm_ff2_b, b.ff2_up_w, b.ff2_up_b, b.ff2_down_w,
                                           b.ff2_down_b);
        x = layer_norm(ctx, x, b.norm_post_w, b.norm_post_b, k_enc_norm_eps);
        // Comes before the bypass is added, so an entry equal to mid keeps the block's plain
        // output while the next block receives the sum.
        remember(i + 1);
        if (i + 1 == mid) {
            // The frames are scored over the CTC outputs, turned into probabilities and projected
            // back to width E. The later blocks thus see an intermediate prediction added to their
            // input.
            ggml_tensor * logits = blocks::linear(ctx, w.ctc_w, x, w.ctc_b);
            x = ggml_add(ctx, x, blocks::linear(ctx, w.bypass_w, ggml_soft_max(ctx, logits), w.bypass_b));
        }
        if (i == 0 || i == mid || i == L - 1) {
            std::snprintf(name, sizeof name, "enc.block.%d.out", i);
            r.debug.push_back(dumped(x, name));
        }
    }

    // 3. Remembered outputs, then the final one, along the feature axis.
    ggml_tensor * out = nullptr;
    // Joining along the feature axis makes a frame E * (1 + kept) values wide, with the final
    // output last. This must equal prj_encoder_hidden, which check_hparams ensures: E = 1024 and
    // one remembered layer give 2048.
    for (ggml_tensor * k : kept) out = out ? ggml_concat(ctx, out, k, 0) : k;
    // Without remembered outputs a view keeps the last block's own name.
    r.out = out ? ggml_concat(ctx, out, x, 0) : ggml_view_2d(ctx, x, x->ne[0], x->ne[1], x->nb[1], 0);
    ggml_set_name(r.out, "enc.out");
    // Marks the tensor as an output so that the allocator does not reuse its memory before
    // encode_audio has read it back.
    ggml_set_output(r.out);

    // 4.
    r.graph = kit::new_graph(ctx, 16384, "granite encoder: ggml_new_graph_custom failed");
    if (!r.graph) return r;
    ggml_build_forward_expand(r.graph, r.out);
    for (ggml_tensor * t : r.debug) ggml_build_forward_expand(r.graph, t);
    return r;
}

// Multi-head attention over batches of windows: q is [hidden, Lq, B], k and v are [hidden, Lk, B],
// and hidden must equal head_dim * n_heads. The output projection is left to the caller.
ggml_tensor * qformer_attn(ggml_context * ctx, ggml_tensor * q, ggml_tensor * k, ggml_tensor * v, int32_t n_heads,
                           int32_t head_dim) {
    const int64_t hidden = q->ne[0], Lq = q->ne[1], Lk = k->ne[1], B = q->ne[2];
    auto heads = [&](ggml_tensor * t, int64_t L) {
        return ggml_permute(ctx, ggml_reshape_4d(ctx, t, head_dim, n_heads, L, B), 0, 2, 1, 3);  // [d, L, h, B]
    };
    ggml_tensor * Q = heads(q, Lq);
    ggml_tensor * K = heads(k, Lk);
    ggml_tensor * scores = blocks::matmul(ctx, K, Q);  // [Lk, Lq, h, B]
    // The softmax runs over the keys, after scaling by 1 / sqrt(head_dim), which is 0.125 for 64.
    // No mask is passed, so the zero frames that fill the last window take part in its
    // cross-attention.
    ggml_tensor * probs = ggml_soft_max_ext(ctx, scores, nullptr, 1.0f / std::sqrt(static_cast<float>(head_dim)), 0.0f);
    // The permutation gives [Lk, d, h, B], which puts the keys first so that the product with
    // probs sums over them.
    ggml_tensor * Vt = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, v, head_dim, n_heads, Lk, B), 1, 2, 0, 3));
    ggml_tensor * o = blocks::matmul(ctx, Vt, probs);  // [d, Lq, h, B]
    o = ggml_cont(ctx, ggml_permute(ctx, o, 0, 2, 1, 3));  // [d, h, Lq, B]
    return ggml_reshape_3d(ctx, o, hidden, Lq, B);
}

// Condenses each window of encoder frames into q vectors of decoder width. As in the encoder
// graph, a refusal returns a result without a graph.
ProjectorGraph build_projector_graph(ggml_context * ctx, const GraniteWeights & w, const GraniteHParams & hp,
                                     int32_t T) {
    ProjectorGraph r;
    const int32_t P = hp.prj_hidden, h = hp.prj_n_heads;
    if (h < 1 || P % h != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", P, h);
        return r;
    }
    const int32_t d = P / h, win = hp.window_size, q = hp.queries_per_window();
    const int64_t n_learned = w.query ? w.query->ne[1] : 0;
    // The learned query tensor fixes how many queries exist, so window_size and downsample_rate
    // have to agree with it. Otherwise the reshape to [P, q] below would not match its element
    // count.
    if (!ctx || T < 1 || win < 1 || q != n_learned) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "granite projector: window_size %d / downsample_rate %d gives %d queries per window; the model has "
                "%lld",
                win, hp.downsample_rate, q, static_cast<long long>(n_learned));
        return r;
    }
    const int32_t S = hp.prj_encoder_hidden;
    const float eps = hp.prj_layer_norm_eps;
    // The last window is filled up with pad frames. T = 50 with a window of 15 gives 4 windows, 10
    // pad frames and, at 3 queries each, 12 audio vectors.
    r.n_windows = (T + win - 1) / win;
    r.pad_frames = r.n_windows * win - T;
    r.n_audio = r.n_windows * q;

    // 1.-2. Encoder frames with the zero pad, one window per batch item.
    r.enc = input(ctx, GGML_TYPE_F32, "proj.enc_in", S, T);
    ggml_tensor * frames = r.enc;
    if (r.pad_frames > 0) {
        r.pad = input(ctx, GGML_TYPE_F32, "proj.enc_pad", S, r.pad_frames);
        frames = ggml_concat(ctx, frames, r.pad, 1);
    }
    // Windows become batch items, so attention cannot reach from one window into another.
    ggml_tensor * windows = ggml_reshape_3d(ctx, frames, S, win, r.n_windows);

    // 3. The learned queries, normed and repeated for every window.
    ggml_tensor * query = ggml_reshape_2d(ctx, w.query, P, q);
    if (query->type != GGML_TYPE_F32) query = ggml_cast(ctx, query, GGML_TYPE_F32);
    query = layer_norm(ctx, query, w.proj_norm_w, w.proj_norm_b, eps);
    // The new tensor only supplies the target shape and its contents are never read.
    ggml_tensor * x = ggml_repeat(ctx, query, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, P, q, r.n_windows));

    // 4. The layers: self-attention, cross-attention to the window, feed-forward.
    for (const GraniteProjBlock & b : w.proj) {
        ggml_tensor * Q = blocks::linear(ctx, b.sa_q_w, x, b.sa_q_b);
        ggml_tensor * K = blocks::linear(ctx, b.sa_k_w, x, b.sa_k_b);
        ggml_tensor * V = blocks::linear(ctx, b.sa_v_w, x, b.sa_v_b);
        // Layers are post-norm: the residual is added first and the sum is normalised, here and in
        // the two steps below.
        ggml_tensor * s = ggml_add(ctx, blocks::linear(ctx, b.sa_out_w, qformer_attn(ctx, Q, K, V, h, d), b.sa_out_b), x);
        x = layer_norm(ctx, s, b.norm_sa_w, b.norm_sa_b, eps);

        Q = blocks::linear(ctx, b.ca_q_w, x, b.ca_q_b);
        // Keys and values come from the encoder frames, of width S, and are projected to P. This
        // is the only place where audio enters the queries.
        K = blocks::linear(ctx, b.ca_k_w, windows, b.ca_k_b);
        V = blocks::linear(ctx, b.ca_v_w, windows, b.ca_v_b);
        s = ggml_add(ctx, blocks::linear(ctx, b.ca_out_w, qformer_attn(ctx, Q, K, V, h, d), b.ca_out_b), x);
        x = layer_norm(ctx, s, b.norm_ca_w, b.norm_ca_b, eps);

        ggml_tensor * f = ggml_gelu_erf(ctx, blocks::linear(ctx, b.ffn_up_w, x, b.ffn_up_b));
        s = ggml_add(ctx, blocks::linear(ctx, b.ffn_down_w, f, b.ffn_down_b), x);
        x = layer_norm(ctx, s, b.norm_ffn_w, b.norm_ffn_b, eps);
    }

    // 5. Windows in time order, queries in order within a window.
    r.qformer = dumped(ggml_cont(ctx, x), "proj.qformer.out");
    // Audio vector i belongs to window i / q and query i % q: with q = 3, vector 7 is query 1 of
    // window 2.
    ggml_tensor * flat = ggml_reshape_2d(ctx, r.qformer, P, r.n_audio);
    r.out = blocks::linear(ctx, w.proj_w, flat, w.proj_b);
    ggml_set_name(r.out, "proj.out");
    ggml_set_output(r.out);

    // 6.
    r.graph = kit::new_graph(ctx, 4096, "granite projector: ggml_new_graph_custom failed");
    if (!r.graph) return r;
    ggml_build_forward_expand(r.graph, r.out);
    ggml_build_forward_expand(r.graph, r.qformer);
    return r;
}

// Runs the encoder and then the projector on s.mel, which must hold T stacked rows, and leaves the
// result in s.audio and s.n_audio. n_audio is zeroed at the start and set only after both graphs
// have succeeded, so a failure never shows an earlier utterance's count.
transcribe_status encode_audio(GraniteSession & s, const GraniteModel & m, int32_t T, const char * who) {
    const GraniteHParams & hp = m.hp;
    const bool dumps = debug::enabled();
    s.n_audio = 0;
    // The stacked rows must be the encoder's input width, or the upload
    // would read past them.
    if (hp.enc_input_dim != 2 * hp.num_mels) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: encoder input_dim (%d) != 2 x num_mels (%d)", who, hp.enc_input_dim,
                hp.num_mels);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (dumps) {
        const int64_t shape[2] = {T, hp.enc_input_dim};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(T) * hp.enc_input_dim, shape, 2,
                             "encoder");
    }

    // Encoder.
    if (!audio_lm::reset_compute_ctx(s, 32)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: compute context allocation failed — out of memory.", who);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    EncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, hp, T, s.enc_flash);
    if (!g.graph || !g.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    const std::string no_sched = std::string(who) + ": ggml_backend_sched_new failed";
    if (!ensure_session_sched(s, m.plan, 32768, k_tag, no_sched.c_str())) {
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // The scheduler lives on the session and may still hold the assignments of an earlier graph,
    // so it is reset before a new one is allocated.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, k_tag, __LINE__, -1)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: encoder graph allocation failed — out of memory.", who);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    const int32_t C = hp.enc_context_size;
    // Inputs can be written only now, because the allocation above is what gives the graph's
    // tensors their memory.
    ggml_backend_tensor_set(g.mel, s.mel.data(), 0, ggml_nbytes(g.mel));
    const std::vector<int32_t> rows = precompute_pos_rows(C, hp.enc_max_pos_emb);
    ggml_backend_tensor_set(g.pos_rows, rows.data(), 0, rows.size() * sizeof(int32_t));
    // One C x C slice per block, all zero but the last. With C = 200 and 3 blocks that is 120000
    // values, and the final 40000 are overwritten with the last block's mask.
    std::vector<float> mask(static_cast<size_t>(C) * C * g.n_blocks, 0.0f);
    const std::vector<float> last = precompute_last_block_mask(C, g.rem);
    std::copy(last.begin(), last.end(), mask.end() - static_cast<std::ptrdiff_t>(last.size()));
    ggml_backend_tensor_set(g.block_mask, mask.data(), 0, mask.size() * sizeof(float));
    if (g.zero_pad) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.zero_pad)), 0.0f);
        ggml_backend_tensor_set(g.zero_pad, zeros.data(), 0, zeros.size() * sizeof(float));
    }
    configure_session_threads(s, s.n_threads);
    int64_t t0 = now_us();
    ggml_status gs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    // Only the compute call is timed, not graph building or uploads. The projector's time is added
    // to this below.
    s.encode_us = now_us() - t0;
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: encoder graph compute failed (%d)", who, static_cast<int>(gs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    if (dumps) {
        for (ggml_tensor * t : g.debug) debug::dump_tensor(ggml_get_name(t), t, "encoder");
        debug::dump_tensor("enc.out", g.out, "encoder");
    }
    // The output goes through host memory because the projector reuses the same scheduler, whose
    // reset and next allocation give up the encoder's results.
    std::vector<float> enc(static_cast<size_t>(ggml_nelements(g.out)));
    ggml_backend_tensor_get(g.out, enc.data(), 0, enc.size() * sizeof(float));

    // Projector, in a context of its own freed at the end.
    ggml_init_params ip = {size_t{16} << 20, nullptr, true};
    ggml_context * pctx = ggml_init(ip);
    if (!pctx) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: projector compute context allocation failed — out of memory.", who);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // Frees the projector context on all the returns below, failures included.
    struct Free {
        ggml_context * c;
        ~Free() { ggml_free(c); }
    } free_pctx{pctx};
    ProjectorGraph pg = build_projector_graph(pctx, m.w, hp, T);
    if (!pg.graph || !pg.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, pg.graph, k_tag, __LINE__, -1)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: projector graph allocation failed — out of memory.", who);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // Copies enc.size() values into a tensor of S x T, so the encoder's output width has to equal
    // prj_encoder_hidden.
    ggml_backend_tensor_set(pg.enc, enc.data(), 0, enc.size() * sizeof(float));
    if (pg.pad) {
        const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(pg.pad)), 0.0f);
        ggml_backend_tensor_set(pg.pad, zeros.data(), 0, zeros.size() * sizeof(float));
    }
    t0 = now_us();
    gs = ggml_backend_sched_graph_compute(s.sched, pg.graph);
    s.encode_us += now_us() - t0;
    if (gs != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "%s: projector graph compute failed (%d)", who, static_cast<int>(gs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    if (dumps) {
        debug::dump_tensor("proj.qformer.out", pg.qformer, "projector");
        debug::dump_tensor("proj.out", pg.out, "projector");
    }
    s.n_audio = pg.n_audio;
    s.audio.resize(static_cast<size_t>(pg.n_audio) * static_cast<size_t>(hp.dec_hidden));
    ggml_backend_tensor_get(pg.out, s.audio.data(), 0, s.audio.size() * sizeof(float));
    // Done while pctx is still alive, so the scheduler lets go of the projector graph before the
    // guard frees the tensors it describes.
    ggml_backend_sched_reset(s.sched);
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::granite
