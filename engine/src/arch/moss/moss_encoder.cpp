// The moss audio side: the whisper-style encoder graph of one window, the
// adaptor graph that folds kept frames into decoder embeddings, and the
// encoding stage that runs the windows of one utterance.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/stage_clock.h"
#include "arch/moss/moss.h"
#include "arch/kit/block_dumps.h"
#include "arch/kit/new_graph.h"
#include "blocks/conformer.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/session_compute.h"

namespace transcribe::moss {

namespace {

using blocks::input;
using stage_clock::now_us;

using kit::dumped;

// One convolution of the stem: [L, C_in] -> [L', C_out], bias, exact GELU.
ggml_tensor * stem_conv(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, int stride) {
    // With padding 1, dilation 1 and the 3-wide kernels the loader demands, the output length is
    // (L - 1) / stride + 1. Stride 1 keeps 3000 frames at 3000, and stride 2 turns them into 1500.
    ggml_tensor * y = conformer::conv_1d_f32(ctx, w, x, stride, 1, 1);  // [L', C_out, 1]
    // The bias holds one value per output channel. Shaped as [1, C_out] it is broadcast along the
    // time dimension by the add.
    y = ggml_add(ctx, y, ggml_reshape_2d(ctx, b, 1, b->ne[0]));
    return ggml_gelu_erf(ctx, y);
}

}  // namespace

// Samples in one encoder window: the file's own count, or 30 seconds when that is below 1 (480000
// samples at 16 kHz). The loader's frame check and encode_one both call this, so they must keep
// agreeing on the length.
int64_t window_samples(const MossHParams & hp) {
    return hp.n_samples >= 1 ? hp.n_samples : int64_t{30} * hp.sample_rate;
}

// Rounds up the number of samples divided by the samples behind one token, which is the hop, times
// 2 for the stem's stride, times the merge size. With hop 160 and merge 4 a token spans 1280
// samples, so 1280 samples give 1 token and 1281 give 2. Empty input gives 0.
int32_t audio_token_length(int64_t n, const MossHParams & hp) {
    const int64_t S = static_cast<int64_t>(hp.hop_length) * 2 * hp.audio_merge_size;
    if (n <= 0 || S < 1) return 0;
    return static_cast<int32_t>((n - 1) / S + 1);
}

// Only describes the computation for F mel frames. The caller allocates the graph, fills r.mel,
// computes it and reads r.out. On any failure r.graph stays unset, and that is what the caller
// must test.
EncoderGraph build_encoder_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, int32_t F,
                                 bool flash) {
    EncoderGraph r;
    // F must be even because the strided convolution rounds up while T = F / 2 rounds down. With F
    // = 3001 the stem would yield 1501 frames against T = 1500, and the reshape to [T, d] would
    // not fit.
    if (!ctx || F <= 0 || F % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss encoder: invalid n_mel_frames=%d", F);
        return r;
    }
    const int64_t T = F / 2, d = hp.enc_d_model, heads = hp.enc_n_heads, hd = d / heads;
    // The position table has one row per encoder frame and no more than this many, so a longer
    // window could not be given positions.
    if (T > hp.enc_max_source_positions) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss encoder: T_enc=%d exceeds max_source_positions=%d", static_cast<int>(T),
                hp.enc_max_source_positions);
        return r;
    }
    // Time is the first dimension, so the F values of one mel bin lie side by side. The buffer
    // that encode_one uploads has to have the same order.
    r.mel = input(ctx, GGML_TYPE_F32, "enc.mel.in", F, hp.enc_num_mel_bins);

    // Stem: two convolutions (the second halves the frame rate), positions.
    ggml_tensor * x = stem_conv(ctx, ggml_reshape_3d(ctx, r.mel, F, hp.enc_num_mel_bins, 1), w.conv0_w, w.conv0_b, 1);
    x = stem_conv(ctx, x, w.conv1_w, w.conv1_b, 2);  // [T, d, 1]
    // The convolutions keep time first, while the blocks below need the d features of a frame side
    // by side. A transpose only changes the strides, so ggml_cont writes the data out in the new
    // order.
    x = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, x, T, d)));  // [d, T]
    // A window shorter than the table uses its first T rows, starting at offset 0.
    ggml_tensor * pos = T == hp.enc_max_source_positions ? w.pos_emb : ggml_view_2d(ctx, w.pos_emb, d, T, w.pos_emb->nb[1], 0);
    x = r.pos_add = dumped(ggml_add(ctx, x, pos), "enc.pos_add.out");

    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    // Splits the width into heads and moves the head dimension outermost, so that one matrix
    // product handles every head as a separate batch. ggml_cont is needed because the permuted
    // view is not contiguous.
    auto heads_first = [&](ggml_tensor * t) {  // [d, T] -> [hd, T, heads]
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, t, hd, heads, T), 0, 2, 1, 3));
    };
    char name[64];
    for (size_t i = 0; i < w.enc.size(); ++i) {
        const MossEncBlock & b = w.enc[i];
        ggml_tensor * h = conformer::layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
        ggml_tensor * q = heads_first(blocks::linear(ctx, b.q_w, h, b.q_b));
        // The key projection is the one without a bias, hence the plain product here where query
        // and value use a linear layer.
        ggml_tensor * k = heads_first(blocks::matmul(ctx, b.k_w, h));
        ggml_tensor * v = heads_first(blocks::linear(ctx, b.v_w, h, b.v_b));
        ggml_tensor * a;
        // Both branches compute softmax(q k * scale) v. The null mask lets each frame attend to
        // the whole window, including the padding at its end. Whichever branch runs must leave
        // [hd, heads, T], because the reshape below joins the heads of one frame by relying on
        // that order.
        if (flash) {
            a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [hd, heads, T]
            ggml_prec_set_acc(a, GGML_PREC_F32);
        } else {
            ggml_tensor * probs = ggml_soft_max_ext(ctx, blocks::matmul(ctx, k, q), nullptr, scale, 0.0f);  // [T, T, heads]
            // ggml's matrix product sums over the first dimension of both operands. The values
            // therefore need time first, to line up with the key frames that are the first
            // dimension of probs.
            ggml_tensor * vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));                          // [T, hd, heads]
            a = ggml_cont(ctx, ggml_permute(ctx, blocks::matmul(ctx, vt, probs), 0, 2, 1, 3));            // [hd, heads, T]
        }
        a = ggml_reshape_2d(ctx, a, d, T);
        // The norm is applied to the branch input only. The residual adds the unnormalised x,
        // which is why a separate final norm follows after the last block.
        x = blocks::linear_residual(ctx, b.out_w, a, b.out_b, x);
        h = conformer::layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
        x = blocks::linear_residual(ctx, b.fc2_w, ggml_gelu_erf(ctx, blocks::linear(ctx, b.fc1_w, h, b.fc1_b)), b.fc2_b, x);
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        // With a single block only block0 is set and block_last stays null, so users of these
        // fields must test them.
        if (i == 0) {
            r.block0 = dumped(x, name);
        } else if (i + 1 == w.enc.size()) {
            r.block_last = dumped(x, name);
        }
    }
    x = r.final_norm = dumped(conformer::layer_norm(ctx, x, w.final_norm_w, w.final_norm_b), "enc.ln_post.out");
    // Marking the result as an output keeps the allocator from reusing its memory for later nodes.
    // encode_one reads it back after the compute.
    ggml_set_output(x);
    ggml_cgraph * gf = kit::new_graph(ctx, 8192, "moss encoder: ggml_new_graph_custom failed");
    if (!gf) return r;
    ggml_build_forward_expand(gf, x);
    // The intermediate results are named as graph roots too, since encode_one may dump them. The
    // null test covers the one-block encoder.
    for (ggml_tensor * t : {r.pos_add, r.block0, r.block_last})
        if (t) ggml_build_forward_expand(gf, t);
    r.out = x;
    r.graph = gf;
    return r;
}

// Turns T_trim encoder frames, gathered from all windows, into T_trim / m decoder embeddings. With
// m = 4, 1500 frames become 375 tokens. The caller allocates, uploads to r.in and computes, as for
// the encoder graph.
AdaptorGraph build_adaptor_graph(ggml_context * ctx, const MossWeights & w, const MossHParams & hp, int32_t T_trim) {
    AdaptorGraph r;
    const int32_t m = hp.audio_merge_size;
    // The reshape below packs m whole frames into each row, so a remainder cannot be represented
    // and is refused here.
    if (!ctx || T_trim < 1 || m < 1 || T_trim % m != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss adaptor: invalid T_trim=%d (merge=%d)", T_trim, m);
        return r;
    }
    r.n_tokens = T_trim / m;
    const int64_t d = hp.enc_d_model;
    r.in = input(ctx, GGML_TYPE_F32, "enc.merge.in", d, T_trim);
    // Token t: frames m t .. m t + m - 1, one after the other.
    ggml_tensor * x = r.merged = dumped(ggml_cont(ctx, ggml_reshape_2d(ctx, r.in, d * m, r.n_tokens)), "enc.merge.out");
    x = ggml_silu(ctx, blocks::linear(ctx, w.ad_fc1_w, x, w.ad_fc1_b));
    x = blocks::linear(ctx, w.ad_fc2_w, x, w.ad_fc2_b);
    // A layer norm written out by hand: ggml_norm centres and scales each token, then the learned
    // weight and bias are applied. This form lets the epsilon come from dec_rms_norm_eps.
    x = ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, hp.dec_rms_norm_eps), w.ad_norm_w), w.ad_norm_b);
    r.out = r.adaptor = dumped(x, "enc.adaptor.out");
    ggml_set_output(r.out);
    ggml_cgraph * gf = kit::new_graph(ctx, 2048, "moss adaptor: ggml_new_graph_custom failed");
    if (!gf) {
        // r.out was already assigned above, so it is cleared to leave no usable output without a
        // graph.
        r.out = nullptr;
        return r;
    }
    ggml_build_forward_expand(gf, r.out);
    ggml_build_forward_expand(gf, r.merged);
    r.graph = gf;
    return r;
}

// Encodes the windows one at a time, collects the useful frames in host memory, and runs the
// adaptor once over all of them. On success out holds T_enc rows of dec_hidden floats. On every
// error T_enc is 0. The two time counters are added to, not reset.
transcribe_status encode_one(MossSession & s, const MossModel & m, const float * pcm, int32_t n, bool dumps,
                             std::vector<float> & out, int32_t & T_enc, int64_t & mel_us, int64_t & enc_us) {
    const MossHParams & hp = m.hp;
    T_enc = 0;
    const int64_t W = window_samples(hp);
    if (!ensure_session_sched(s, m.plan, 16384, k_tag)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    if (n < 1) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss encode: bad T_trim_total=%d", 0);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    const bool dump = dumps && debug::enabled();
    const int64_t d = hp.enc_d_model;
    std::vector<float> window(static_cast<size_t>(W)), frames, kept;
    // The last window may be partial. With 1000000 samples and a window of 480000 the loop sees r
    // = 480000, 480000 and 40000.
    for (int64_t at = 0, w_index = 0; at < n; at += W, ++w_index) {
        const int64_t r = std::min<int64_t>(n - at, W);
        const int32_t tokens = audio_token_length(r, hp);
        if (tokens < 1) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moss encode: degenerate token_len for chunk (real_len=%d)",
                    static_cast<int>(r));
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        // The buffer is reused between windows, so without this fill the tail of a short last
        // window would still hold samples of the one before it.
        std::fill(window.begin(), window.end(), 0.0f);
        std::copy(pcm + at, pcm + at + r, window.begin());
        int32_t bins = 0, F = 0;
        int64_t t0 = now_us();
        const transcribe_status st = m.mel->compute(window.data(), window.size(), s.mel, bins, F, s.n_threads, 0);
        mel_us += now_us() - t0;
        if (st) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moss encode: mel compute failed (%s)", transcribe_status_string(st));
            return st;
        }
        if (dump && w_index == 0) {
            const int64_t shape[2] = {bins, F};
            debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2,
                                 "frontend.mel.norm");
        }
        // The graph of each window is built in the session's compute context after a reset.
        // Tensors of the previous graph must not be used past this point, which is why the frames
        // are copied out at the end of each round.
        if (!audio_lm::reset_compute_ctx(s, 16)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        EncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, hp, F, s.enc_flash);
        if (!g.graph || !g.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        // The scheduler still holds the allocation of the previous graph. It has to let go of that
        // before the next graph is placed.
        ggml_backend_sched_reset(s.sched);
        if (!alloc_sched_graph(s.sched, g.graph, k_tag, 540, -1)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
        // The input tensor has memory only once the graph is allocated, so the upload cannot move
        // further up. The byte count assumes the front end delivered enc_num_mel_bins rows, which
        // the loader checks.
        ggml_backend_tensor_set(g.mel, s.mel.data(), 0, static_cast<size_t>(F) * hp.enc_num_mel_bins * sizeof(float));
        configure_session_threads(s, s.n_threads);
        t0 = now_us();
        if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moss encode: encoder graph compute failed");
            return TRANSCRIBE_STATUS_BACKEND_ERROR;
        }
        enc_us += now_us() - t0;
        if (dump && w_index == 0) {
            const struct {
                ggml_tensor * t;
                const char * stage;
            } list[] = {{g.pos_add, "enc.pos_add"},
                        {g.block0, "enc.block.0"},
                        {g.block_last, "enc.block.last"},
                        {g.final_norm, "enc.ln_post"}};
            for (const auto & e : list)
                if (e.t) debug::dump_tensor(ggml_get_name(e.t), e.t, e.stage);
        }
        // Drops the frames that come from padding. With hop 160 and merge 4, a last window of
        // 40000 samples gives 32 tokens, so 128 of its 1500 frames are kept; a full window of
        // 480000 samples gives 375 tokens and keeps all 1500.
        const int32_t keep = tokens * hp.audio_merge_size;
        const int32_t T_w = static_cast<int32_t>(g.out->ne[1]);
        // Rounding up can ask for more than the encoder made when a window is not a whole number
        // of tokens. With hop 160 and merge 7, 480000 samples give 215 tokens and so 1505 frames,
        // against 1500 available.
        if (keep > T_w) {
            log_msg(TRANSCRIBE_LOG_ERROR, "moss encode: keep_cols=%d > T_whisper=%d", keep, T_w);
            return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
        frames.resize(static_cast<size_t>(T_w) * d);
        ggml_backend_tensor_get(g.out, frames.data(), 0, frames.size() * sizeof(float));
        // Each frame is d consecutive floats, so the first keep frames are a plain prefix of the
        // buffer. Each window contributes a multiple of the merge size, so no token mixes frames
        // of two windows.
        kept.insert(kept.end(), frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(keep) * d);
    }
    const int32_t T_trim = static_cast<int32_t>(kept.size() / static_cast<size_t>(d));
    if (T_trim <= 0 || T_trim % hp.audio_merge_size != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss encode: bad T_trim_total=%d", T_trim);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (!audio_lm::reset_compute_ctx(s, 16)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    AdaptorGraph a = build_adaptor_graph(s.compute_ctx, m.w, hp, T_trim);
    if (!a.graph || !a.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, a.graph, k_tag, 600, -1)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    ggml_backend_tensor_set(a.in, kept.data(), 0, kept.size() * sizeof(float));
    configure_session_threads(s, s.n_threads);
    const int64_t t0 = now_us();
    if (ggml_backend_sched_graph_compute(s.sched, a.graph) != GGML_STATUS_SUCCESS) {
        log_msg(TRANSCRIBE_LOG_ERROR, "moss encode: adaptor graph compute failed");
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    enc_us += now_us() - t0;
    if (dump) {
        debug::dump_tensor("enc.merge.out", a.merged, "enc.merge");
        debug::dump_tensor("enc.adaptor.out", a.adaptor, "enc.adaptor");
    }
    // Set only after the adaptor has run, so a nonzero T_enc means the embeddings are complete.
    T_enc = a.n_tokens;
    out.resize(static_cast<size_t>(T_enc) * hp.dec_hidden);
    ggml_backend_tensor_get(a.out, out.data(), 0, out.size() * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::moss
