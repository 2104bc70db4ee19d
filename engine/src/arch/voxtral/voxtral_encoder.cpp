// The voxtral audio encoder and projector: window arithmetic, the graph of
// one window (and of many windows at once), and the encoding stage of a run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/stage_clock.h"
#include "core/stop_asked.h"
#include "arch/voxtral/voxtral.h"
#include "arch/kit/new_graph.h"
#include "blocks/conformer.h"
#include "blocks/conv.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/gelu_erf.h"
#include "runtime/session_compute.h"

namespace transcribe::voxtral {

namespace {

using stage_clock::now_us;

using blocks::input;

// Full self-attention over every frame of each window. x [d, T, B].
ggml_tensor * attention(ggml_context * ctx, ggml_tensor * x, const VoxtralEncBlock & b, int32_t d, int32_t nh,
                        bool flash) {
    // T and B are read from the tensor, so the same code serves one window and many. d must divide
    // evenly by nh, which the hyper-parameter checks ask for through check_encoder_heads; with d =
    // 1280 and nh = 20 each head is 64 wide.
    const int64_t T = x->ne[1], B = x->ne[2];
    const int32_t hd = d / nh;
    // The reshape first gives [hd, nh, T, B], because one head's values lie together inside a
    // frame; the permute then swaps heads and frames. A permute changes strides without moving
    // data, so ggml_cont writes the result out contiguously. B stays the outermost axis, which
    // keeps the windows apart.
    auto heads = [&](ggml_tensor * t) {  // [d, T, B] -> [hd, T, nh, B]
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, nh, T, B), 0, 2, 1, 3));
    };
    ggml_tensor * q = heads(blocks::linear(ctx, b.q_w, x, b.q_b));
    // The key projection has no bias, unlike query, value and output, hence matmul in place of
    // linear.
    ggml_tensor * k = heads(blocks::matmul(ctx, b.k_w, x));
    ggml_tensor * v = heads(blocks::linear(ctx, b.v_w, x, b.v_b));
    return blocks::linear(ctx, b.out_w, blocks::attend_heads(ctx, q, k, v, nullptr, flash), b.out_b);
}

// Tensors of interest in the graph under construction, owned by its ggml context. The block list
// stays empty unless trunk is called with name_blocks.
struct Trunk {
    ggml_tensor * enc_out = nullptr;
    ggml_tensor * proj = nullptr;
    std::vector<ggml_tensor *> blocks;
};

// Stem, positions, blocks, final norm and projector over B windows of F
// frames: mel [mels, F, B] -> [H, q, B].
Trunk trunk(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp, ggml_tensor * mel, int32_t F,
            int32_t B, bool flash, bool cpu_gelu, bool name_blocks) {
    // conv1 halves the frames, so T is exact for even F alone: with F = 2999 the convolution would
    // give 1500 positions while T says 1499. Both graph builders refuse an odd F before calling.
    const int32_t M = hp.enc_num_mel_bins, d = hp.enc_d_model, T = F / 2;
    // The convolutions run along the first axis, so frames go first here and the width returns to
    // first place after conv1.
    ggml_tensor * x = ggml_cont(ctx, ggml_permute(ctx, mel, 1, 0, 2, 3));  // [F, M, B]
    x = conformer::conv_1d_f32(ctx, w.conv0_w, x, 1, 1, 1);                // [F, d, B]
    // The bias holds d values; shaped as [1, d, 1] it broadcasts over the frames and windows.
    // Added as a plain [d] vector it would be matched against the frame axis.
    x = gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv0_b, 1, d, 1)), cpu_gelu);
    // Kernel 3, stride 2 and padding 1 give (F + 2 - 3) / 2 + 1 positions, rounded down in the
    // division: 3000 frames become 1500.
    x = conformer::conv_1d_f32(ctx, w.conv1_w, x, 2, 1, 1);  // [T, d, B]
    x = gelu_erf(ctx, ggml_add(ctx, x, ggml_reshape_3d(ctx, w.conv1_b, 1, d, 1)), cpu_gelu);
    x = ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3));  // [d, T, B]
    // The position table is [d, max_source_positions] and broadcasts over the windows, so each
    // window starts again at position 0. T has to equal the table's length, which both builders
    // check first.
    x = ggml_add(ctx, x, w.pos_emb);
    (void)M;
    Trunk t;
    char name[64];
    for (size_t l = 0; l < w.enc.size(); ++l) {
        const VoxtralEncBlock & b = w.enc[l];
        // The norms sit on the branch and the residual x is carried past them unnormalised.
        // Attention must be added to x before the second norm reads it.
        ggml_tensor * h = conformer::layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
        x = ggml_add(ctx, x, attention(ctx, h, b, d, hp.enc_n_heads, flash));
        h = conformer::layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
        h = gelu_erf(ctx, blocks::linear(ctx, b.fc1_w, h, b.fc1_b), cpu_gelu);
        x = blocks::linear_residual(ctx, b.fc2_w, h, b.fc2_b, x);
        if (name_blocks) {
            // ggml_set_name copies the text into the tensor, so the one buffer can be reused for
            // the next layer. encode_utterance builds the same names when it dumps the blocks.
            std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
            ggml_set_name(x, name);
            debug::mark_tensor_for_dump(x);
            t.blocks.push_back(x);
        }
    }
    x = conformer::layer_norm(ctx, x, w.ln_post_w, w.ln_post_b);
    t.enc_out = x;
    // Each audio token is made of proj_downsample_factor neighbouring positions: with T = 1500 and
    // a factor of 4, q is 375. The reshape joins their vectors end to end (4 * 1280 = 5120 =
    // proj_input_dim), which works because positions lie next to each other in memory. The element
    // counts match because the load checks both the divisibility and the input width.
    const int32_t q = T / hp.proj_downsample_factor;
    ggml_tensor * p = ggml_reshape_3d(ctx, ggml_cont(ctx, x), hp.proj_input_dim, q, B);
    p = gelu_erf(ctx, blocks::matmul(ctx, w.proj1_w, p), cpu_gelu);
    t.proj = blocks::matmul(ctx, w.proj2_w, p);
    return t;
}

}  // namespace

// Derives samples (W), mel frames (F) and audio tokens (q) per window. With no explicit window
// keys, 30 s at 16000 Hz and a hop of 160 give W = 480000 and F = 3000; 1500 positions and a
// factor of 4 give q = 375. A figure that cannot be derived is left 0 instead of dividing by zero.
WindowFigures window_figures(const VoxtralHParams & hp) {
    WindowFigures f;
    f.W = hp.n_samples > 0 ? hp.n_samples
                           : static_cast<int64_t>(hp.chunk_length > 0 ? hp.chunk_length : 30) * hp.sample_rate;
    f.F = hp.nb_max_frames > 0 ? hp.nb_max_frames
                               : (hp.hop_length > 0 ? static_cast<int32_t>(f.W / hp.hop_length) : 0);
    f.q = hp.enc_max_source_positions >= 1 && hp.proj_downsample_factor >= 1
              ? hp.enc_max_source_positions / hp.proj_downsample_factor
              : 0;
    return f;
}

// Rounds up, so a partly filled last window counts: with W = 480000, 480000 samples make 1 window
// and 480001 make 2. Empty input still counts as one window, and the sum is done in 64 bits.
int32_t window_count(int64_t n, int64_t W) {
    if (W <= 0 || n <= 0) return 1;
    return static_cast<int32_t>(std::max<int64_t>(1, (n + W - 1) / W));
}

// On a refused argument the result is returned before its graph is set; callers detect failure by
// testing graph and out.
EncoderGraph build_encoder_graph(ggml_context * ctx, const VoxtralWeights & w, const VoxtralHParams & hp,
                                 int32_t F, bool flash, bool cpu_gelu) {
    EncoderGraph g;
    if (!ctx || F <= 0 || F % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", F);
        return g;
    }
    // The position table is added row by row, so a shorter or longer window does not fit it.
    if (F / 2 != hp.enc_max_source_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)", F / 2,
                hp.enc_max_source_positions, 2 * hp.enc_max_source_positions);
        return g;
    }
    g.in = input(ctx, GGML_TYPE_F32, "enc.mel.in", hp.enc_num_mel_bins, F);
    Trunk t = trunk(ctx, w, hp, g.in, F, 1, flash, cpu_gelu, true);
    g.blocks = t.blocks;
    g.enc_out = debug::mark_tensor_for_dump(conformer::named(t.enc_out, "enc.out"));
    // The projector output is [H, q, 1] for a single window; the reshape drops the last axis. out
    // and proj_out are the same tensor.
    g.out = g.proj_out = debug::mark_tensor_for_dump(
        conformer::named(ggml_reshape_2d(ctx, t.proj, hp.dec_hidden, t.proj->ne[1]), "proj.out"));
    // Marking it as an output keeps the allocator from reusing its memory for a later node before
    // the result is read back.
    ggml_set_output(g.out);
    g.graph = kit::new_graph(ctx, 8192, "voxtral encoder: ggml_new_graph_custom failed");
    if (!g.graph) return g;
    // Expanding adds a tensor with whatever it depends on and skips what the graph already holds,
    // so naming the dump tensors after the output costs no second computation.
    ggml_build_forward_expand(g.graph, g.out);
    ggml_build_forward_expand(g.graph, g.enc_out);
    for (ggml_tensor * b : g.blocks) ggml_build_forward_expand(g.graph, b);
    return g;
}

// Builds the same trunk with the window count as third axis, leaving [H, q, n_windows] as output.
// It accepts flash attention alone and sets up no per-block dump tensors.
BatchedEncoderGraph build_encoder_graph_batched(ggml_context * ctx, const VoxtralWeights & w,
                                                const VoxtralHParams & hp, int32_t F, int32_t n_windows, bool flash,
                                                bool cpu_gelu) {
    BatchedEncoderGraph g;
    if (!ctx || F < 1 || F % 2 != 0 || n_windows < 1 || !flash) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
                F, n_windows, flash ? 1 : 0);
        return g;
    }
    if (F / 2 != hp.enc_max_source_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", F / 2,
                hp.enc_max_source_positions);
        return g;
    }
    g.in = input(ctx, GGML_TYPE_F32, "enc.mel.in.batched", hp.enc_num_mel_bins, F, n_windows);
    Trunk t = trunk(ctx, w, hp, g.in, F, n_windows, true, cpu_gelu, false);
    g.out = conformer::named(t.proj, "proj.out.batched");
    ggml_set_output(g.out);
    g.graph = kit::new_graph(ctx, 8192, "voxtral encoder(batched): ggml_new_graph_custom failed");
    if (!g.graph) return g;
    ggml_build_forward_expand(g.graph, g.out);
    return g;
}

// Leaves K * q rows of dec_hidden floats in s.audio, in window order, and their number in n_audio.
// Windows are computed one at a time; on a failure or a stop part way, the rows of windows not
// reached are still zero.
transcribe_status encode_utterance(VoxtralSession & s, const VoxtralModel & m, const float * pcm, int32_t n_samples,
                                   int32_t & n_audio) {
    const VoxtralHParams & hp = m.hp;
    const WindowFigures wf = window_figures(hp);
    const int32_t K = window_count(n_samples, wf.W);
    const int64_t t0 = now_us();

    // 1. Features of the input extended with zeros to K whole windows.
    std::vector<float> buf(static_cast<size_t>(K * wf.W), 0.0f);
    // K was rounded up, so the buffer is at least as long as the input and the tail past it stays
    // silent.
    std::copy(pcm, pcm + std::min<int64_t>(n_samples, static_cast<int64_t>(buf.size())), buf.begin());
    int32_t bins = 0, frames = 0;
    // The features are computed once over all windows together, so window i is later cut out of
    // the result at frame i * F.
    transcribe_status st = m.mel->compute(buf.data(), buf.size(), s.mel, bins, frames, s.n_threads, 0);
    if (st) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
        return st;
    }
    s.mel_us = now_us() - t0;
    if (bins != hp.enc_num_mel_bins) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: mel bins %d != %d", bins, hp.enc_num_mel_bins);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Extra frames are accepted and left unread; too few would make the gathering loop below read
    // outside its bin's row.
    if (static_cast<int64_t>(frames) < static_cast<int64_t>(K) * wf.F) {
        log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: mel frames %d < %d*%d", frames, K, wf.F);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (debug::enabled()) {
        const int64_t shape[2] = {bins, frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                             "frontend.mel.norm");
    }

    // 2. One graph per window; its rows go to the window's token offset.
    const size_t H = static_cast<size_t>(hp.dec_hidden);
    // The count includes tokens that cover zero padding: two windows of 375 give 750, however
    // short the second one's audio is.
    n_audio = K * wf.q;
    s.audio.assign(static_cast<size_t>(n_audio) * H, 0.0f);
    if (!ensure_session_sched(s, m.plan, 16384, k_tag)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    const int64_t t1 = now_us();
    std::vector<float> window(static_cast<size_t>(wf.F) * bins);
    for (int32_t i = 0; i < K; ++i) {
        // A stop request is seen between windows, not while a window's graph is being computed.
        if (stop_asked(s)) return TRANSCRIBE_STATUS_ABORTED;
        // The graph's tensors are made in this context, so tensors from the previous window must
        // not be used past this point.
        if (!audio_lm::reset_compute_ctx(s, 32)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: ggml_init (encoder) failed — out of memory.");
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        EncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, hp, wf.F, s.enc_flash, cpu_gelu(m));
        if (!g.graph || !g.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        // The scheduler still holds the previous window's allocation; it has to be reset before
        // another graph is allocated.
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, g.graph, k_tag, __LINE__, -1)) {
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: encoder graph allocation failed — out of memory.");
            return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        }
        // s.mel keeps all frames of one bin together, while the graph input wants all bins of one
        // frame together. With 128 bins, 6000 frames and F = 3000, window 1, frame 5, bin 2 is
        // read at 2 * 6000 + 3000 + 5 = 15005 and written at 5 * 128 + 2 = 642. The row stride is
        // frames, not K * F, since there may be extra frames.
        for (int32_t k = 0; k < wf.F; ++k) {
            for (int32_t b = 0; b < bins; ++b) {
                window[static_cast<size_t>(k) * bins + b] =
                    s.mel[static_cast<size_t>(b) * frames + static_cast<size_t>(i) * wf.F + k];
            }
        }
        // The input has memory to write to once the graph is allocated, so the copy comes after
        // allocation and before compute.
        ggml_backend_tensor_set(g.in, window.data(), 0, window.size() * sizeof(float));
        configure_session_threads(s, s.n_threads);
        const ggml_status cs = ggml_backend_sched_graph_compute(s.sched, g.graph);
        if (cs != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "voxtral run: encoder compute failed (%d)", static_cast<int>(cs));
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        if (i == 0 && debug::enabled()) {
            for (size_t l = 0; l < g.blocks.size(); ++l) {
                char name[64];
                std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
                debug::dump_tensor(name, g.blocks[l], "enc.block");
            }
            debug::dump_tensor("enc.out", g.enc_out, "enc");
            debug::dump_tensor("proj.out", g.proj_out, "proj");
        }
        // The rows must be copied out before the next round resets the scheduler. With q = 375 and
        // H = 3072, window 1 starts at float 1152000.
        ggml_backend_tensor_get(g.out, s.audio.data() + static_cast<size_t>(i) * wf.q * H, 0,
                                static_cast<size_t>(wf.q) * H * sizeof(float));
    }
    s.encode_us = now_us() - t1;
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::voxtral
