// The funasr_nano audio side: the SAN-M encoder graph (a projection block,
// residual blocks, after-norm, the tp blocks and their norm), the adaptor
// graph (two linear layers, then pre-norm transformer blocks), the audio
// token count, and the encoder pass of a run.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "core/stage_clock.h"
#include "arch/funasr_nano/funasr_nano.h"
#include "arch/kit/new_graph.h"
#include "blocks/conformer.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/session_compute.h"

namespace transcribe::funasr_nano {

namespace {

using blocks::input;
using stage_clock::now_us;

// A null tensor passes straight through unnamed, so a failed block reaches the caller's own null
// check instead of crashing in ggml_set_name.
ggml_tensor * dumped(ggml_tensor * t, const char * name) {
    if (!t) return t;
    ggml_set_name(t, name);
    return debug::mark_tensor_for_dump(t);
}

// The tensor is null when the stack had no block in that position, for instance tp0 when the model
// has no tp blocks.
struct Dump {
    ggml_tensor * t;
    const char * stage;
};

// Writes each computed tensor of the list that was built under its stage name.
void dump_stages(std::initializer_list<Dump> list) {
    // The file name comes from the tensor's own name, set earlier by `dumped`, so an entry must
    // have passed through that function while the graph was built.
    for (const Dump & d : list)
        if (d.t) debug::dump_tensor(ggml_get_name(d.t), d.t, d.stage);
}

// Maps the names used in the weight catalogue to those the shared SAN-M builder expects. Just
// tensor pointers are copied, so the view is cheap to make per block and owns nothing.
sanm::SanmBlockView view_of(const EncBlock & b) {
    sanm::SanmBlockView v;
    v.norm1_w = b.norm_attn_w, v.norm1_b = b.norm_attn_b;
    v.qkv_w = b.qkv_w, v.qkv_b = b.qkv_b;
    v.attn_out_w = b.out_w, v.attn_out_b = b.out_b;
    v.fsmn_w = b.fsmn_w;
    v.norm2_w = b.norm_ffn_w, v.norm2_b = b.norm_ffn_b;
    v.ffn_w1 = b.fc1_w, v.ffn_b1 = b.fc1_b;
    v.ffn_w2 = b.fc2_w, v.ffn_b2 = b.fc2_b;
    return v;
}

// A stack of residual blocks named "<prefix>.<i>.out": the first, the one at
// count / 2 and the last are kept for dumps (the middle one only when it is
// also the last).
ggml_tensor * residual_stack(ggml_context * ctx, ggml_tensor * x, const std::vector<EncBlock> & blocks,
                             const sanm::SanmBlockParams & p, const char * prefix, ggml_tensor *& first,
                             ggml_tensor *& mid, ggml_tensor *& last) {
    // An empty stack skips the loop, returns x unchanged and leaves first, mid and last as the
    // caller had them.
    const int32_t n = static_cast<int32_t>(blocks.size());
    char name[96];
    for (int32_t i = 0; i < n && x; ++i) {
        x = sanm::sanm_block_residual(ctx, x, view_of(blocks[static_cast<size_t>(i)]), p);
        if (!x) break;
        std::snprintf(name, sizeof name, "%s.%d.out", prefix, i);
        // Each block takes at most one role, tested in this order. With 5 blocks, 0 is first, 2 is
        // mid and 4 is last. With 2 blocks, n / 2 is 1, so block 1 becomes mid and last stays
        // unset; with 1 block just first is set.
        if (i == 0) {
            first = dumped(x, name);
        } else if (i == n / 2) {
            mid = dumped(x, name);
        } else if (i == n - 1) {
            last = dumped(x, name);
        }
    }
    // Null here means that a block could not be built; callers must test it before adding the next
    // layer.
    return x;
}

// ggml_norm works along the first dimension, the feature width, so each frame is normalised on its
// own and w and b of that width broadcast over the frames.
ggml_tensor * layer_norm(ggml_context * ctx, ggml_tensor * x, ggml_tensor * w, ggml_tensor * b, float eps) {
    return ggml_add(ctx, ggml_mul(ctx, ggml_norm(ctx, x, eps), w), b);
}

}  // namespace

// In low-frame-rate mode this is the frame count divided by 8, rounded up: 1 to 8 frames give 1
// token, 9 give 2, and 100 give 99 / 8 + 1 = 13. It expects at least one frame, because integer
// division would turn 0 frames into 1 token. encode_features calls it after the graph builders
// have refused T <= 0.
int32_t compute_fake_token_len(int32_t n_lfr_frames, bool use_low_frame_rate) {
    if (!use_low_frame_rate) return n_lfr_frames;
    return (n_lfr_frames - 1) / 8 + 1;
}

// Only describes the computation; the inputs are filled by encode_features once the graph has
// memory. Failure is reported through null `graph` and `out`, which are set together at the very
// end, so one check by the caller covers each early return.
EncoderGraph build_encoder_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHParams & hp,
                                 int32_t T) {
    EncoderGraph r;
    if (!ctx || T <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: invalid arg (ctx=%p, n_lfr_frames=%d)",
                static_cast<void *>(ctx), T);
        return r;
    }
    // Both inputs are [d_input, T], width first, and must be the same shape because they are added
    // element by element.
    r.feats = input(ctx, GGML_TYPE_F32, "frontend.in", hp.enc_d_input, T);
    dumped(r.feats, "frontend.fbank.lfr.cmvn.out");
    r.pe = input(ctx, GGML_TYPE_F32, "pe.in", hp.enc_d_input, T);

    // Features scaled by the square root of the model width, plus positions.
    ggml_tensor * x = ggml_add(ctx, ggml_scale(ctx, r.feats, std::sqrt(static_cast<float>(hp.enc_d_model))), r.pe);
    r.embed = dumped(x, "enc.embed.out");

    // One parameter set serves the projection block and both stacks, since they share head count,
    // width and kernel.
    sanm::SanmBlockParams p;
    p.n_heads = hp.enc_n_heads;
    p.d_attn = hp.enc_d_model;
    p.fsmn_kernel = hp.enc_kernel_size;
    p.use_flash = true;
    // The first block takes d_input-wide frames and gives d_model-wide ones. The residual stacks
    // need equal widths on both sides, so it has to come before them and uses its own builder.
    x = sanm::sanm_block_projection(ctx, x, view_of(w.first), p);
    if (!x) return r;
    r.first = dumped(x, "enc.encoders0.0.out");
    x = residual_stack(ctx, x, w.encoders, p, "enc.encoders", r.enc0, r.enc_mid, r.enc_last);
    if (!x) return r;
    x = r.after_norm = dumped(sanm::sv_layer_norm(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
    x = residual_stack(ctx, x, w.tp_encoders, p, "enc.tp_encoders", r.tp0, r.tp_mid, r.tp_last);
    if (!x) return r;
    x = r.tp_norm = dumped(sanm::sv_layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");
    // Marked as an output so that the allocator does not reuse its memory for other nodes before
    // the result is read back after the compute.
    ggml_set_output(x);
    ggml_cgraph * gf = kit::new_graph(ctx, 8192, "funasr_nano encoder: ggml_new_graph_custom failed");
    if (!gf) return r;
    ggml_build_forward_expand(gf, x);
    r.out = x;
    r.graph = gf;
    return r;
}

// Turns encoder frames into vectors of the decoder's width. It keeps all T frames: no layer here
// shortens the sequence, and the reduction to audio tokens is a matter of how many leading rows
// are used afterwards.
AdaptorGraph build_adaptor_graph(ggml_context * ctx, const FunAsrNanoWeights & w, const FunAsrNanoHParams & hp,
                                 int32_t T) {
    AdaptorGraph r;
    if (!ctx || T <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=%d)", T);
        return r;
    }
    r.in = input(ctx, GGML_TYPE_F32, "adaptor.enc_in", hp.ad_encoder_dim, T);
    ggml_tensor * x = r.linear1 = dumped(blocks::linear(ctx, w.ad_linear1_w, r.in, w.ad_linear1_b), "adaptor.linear1.out");
    x = ggml_relu(ctx, x);
    x = r.linear2 = dumped(blocks::linear(ctx, w.ad_linear2_w, x, w.ad_linear2_b), "adaptor.linear2.out");

    // L must equal heads * dh for the reshapes below; check_hparams guarantees it. The scale is
    // the usual 1 / sqrt(head width): a head of 64 gives 0.125.
    const int64_t L = hp.ad_llm_dim, heads = hp.ad_n_heads, dh = hp.ad_d_head;
    const float eps = hp.ad_layer_norm_eps, scale = 1.0f / std::sqrt(static_cast<float>(dh));
    // The reshape first splits the width into [dh, heads, T], then the permute swaps heads and
    // frames. ggml_cont is needed because a permute yields just a strided view.
    auto heads_first = [&](ggml_tensor * t) {  // [L, T] -> [dh, T, heads]
        return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, t, dh, heads, T), 0, 2, 1, 3));
    };
    for (size_t i = 0; i < w.adaptor.size(); ++i) {
        const AdaptorBlock & b = w.adaptor[i];
        ggml_tensor * h = layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b, eps);
        ggml_tensor * q = heads_first(blocks::linear(ctx, b.q_w, h, b.q_b));
        ggml_tensor * k = heads_first(blocks::linear(ctx, b.k_w, h, b.k_b));
        ggml_tensor * v = heads_first(blocks::linear(ctx, b.v_w, h, b.v_b));
        // No mask is passed: one utterance is encoded at a time, without padding, so every frame
        // may attend to every other.
        ggml_tensor * a = ggml_flash_attn_ext(ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);  // [dh, heads, T]
        // The precision is a property of the attention node, so it must be set before `a` is
        // replaced by its reshape.
        ggml_prec_set_acc(a, GGML_PREC_F32);
        // Heads already sit next to dh in the result, so a plain reshape joins them back to width
        // L without another permute.
        a = ggml_reshape_2d(ctx, a, L, T);
        // Pre-norm residual: the attention output is added to x as it was before the
        // normalisation, and the feed-forward part below repeats the pattern.
        x = ggml_add(ctx, x, blocks::linear(ctx, b.out_w, a, b.out_b));
        h = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b, eps);
        h = blocks::linear(ctx, b.fc2_w, ggml_relu(ctx, blocks::linear(ctx, b.fc1_w, h, b.fc1_b)), b.fc2_b);
        x = ggml_add(ctx, x, h);
        if (i == 0) r.block0 = dumped(x, "adaptor.blocks.0.out");
    }
    // With no blocks x is still the second linear layer's output, so this call gives that tensor
    // the final name.
    r.out = dumped(x, "adaptor.out");
    ggml_set_output(r.out);
    ggml_cgraph * gf = kit::new_graph(ctx, 2048, "funasr_nano adaptor: ggml_new_graph_custom failed");
    if (!gf) return r;
    ggml_build_forward_expand(gf, r.out);
    r.graph = gf;
    return r;
}

// Expects T frames of d_input floats in s.feats and leaves T rows of llm_dim floats in s.audio.
// Encoder and adaptor run as two graphs, with the encoder output carried between them in host
// memory. enc_us is added to, not set, so a batch can sum its utterances. With verbose false the
// messages written here and the dumps are left out, as the batch path wants.
transcribe_status encode_features(FunAsrNanoSession & s, const FunAsrNanoModel & m, int32_t T, int32_t & n_audio,
                                  int64_t & enc_us, bool verbose) {
    const FunAsrNanoHParams & hp = m.hp;
    // Cleared first so that a failed call never leaves a stale token count behind.
    n_audio = 0;
    auto say = [&](const char * fmt, int value) {
        if (verbose && fmt) log_msg(TRANSCRIBE_LOG_ERROR, fmt, value);
    };
    const bool dumps = verbose && debug::enabled();

    // 1. Encoder.
    if (!audio_lm::reset_compute_ctx(s, 32)) {
        say("funasr_nano run: ggml_init for compute_ctx failed", 0);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    EncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, hp, T);
    if (!g.graph || !g.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // The same scheduler serves both graphs; its size of 16384 is above the encoder's 8192 and the
    // adaptor's 2048 nodes.
    if (!ensure_session_sched(s, m.plan, 16384, k_tag, "funasr_nano run: ggml_backend_sched_new failed")) {
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // Drops the placement of the previous graph, which must happen before another graph is
    // allocated on this scheduler.
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, g.graph, k_tag, __LINE__, -1)) {
        say("funasr_nano run: encoder graph allocation failed — out of memory.", 0);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // Graph inputs have memory only after allocation, so uploads cannot move above it.
    ggml_backend_tensor_set(g.feats, s.feats.data(), 0, static_cast<size_t>(T) * hp.enc_d_input * sizeof(float));
    sanm::build_sinusoidal_pe(s.pe, hp.enc_d_input, T);
    ggml_backend_tensor_set(g.pe, s.pe.data(), 0, s.pe.size() * sizeof(float));
    configure_session_threads(s, s.n_threads);
    int64_t t0 = now_us();
    ggml_status gs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        say("funasr_nano run: encoder graph compute failed (%d)", static_cast<int>(gs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    // Graph building, uploads and read-back are outside the measured time, and a failed compute
    // adds nothing.
    enc_us += now_us() - t0;
    if (dumps) {
        dump_stages({{g.embed, "encoder.embed.pos_added"},   {g.first, "encoder.encoders0.0"},
                     {g.enc0, "encoder.encoders.0"},         {g.enc_mid, "encoder.encoders.mid"},
                     {g.enc_last, "encoder.encoders.last"},  {g.after_norm, "encoder.after_norm"},
                     {g.tp0, "encoder.tp_encoders.0"},       {g.tp_mid, "encoder.tp_encoders.mid"},
                     {g.tp_last, "encoder.tp_encoders.last"}, {g.tp_norm, "encoder.tp_norm"}});
    }
    // Copied to host memory now, because the compute context holding this graph is reset for the
    // adaptor next.
    s.enc_out.resize(static_cast<size_t>(T) * hp.enc_d_model);
    ggml_backend_tensor_get(g.out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));

    // 2. Adaptor.
    if (!audio_lm::reset_compute_ctx(s, 8)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    // From here on the encoder's tensors in `g` must not be used; s.enc_out is what carries its
    // result.
    AdaptorGraph a = build_adaptor_graph(s.compute_ctx, m.w, hp, T);
    if (!a.graph || !a.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!alloc_sched_graph(s.sched, a.graph, k_tag, __LINE__, -1)) {
        say("funasr_nano run: adaptor graph allocation failed — out of memory.", 0);
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // The byte count fits the input exactly because loading requires the adaptor's encoder_dim to
    // equal d_model.
    ggml_backend_tensor_set(a.in, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
    t0 = now_us();
    gs = ggml_backend_sched_graph_compute(s.sched, a.graph);
    if (gs != GGML_STATUS_SUCCESS) {
        say("funasr_nano run: adaptor graph compute failed (%d)", static_cast<int>(gs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    enc_us += now_us() - t0;
    if (dumps) {
        dump_stages({{a.linear1, "adaptor.linear1"},
                     {a.linear2, "adaptor.linear2"},
                     {a.block0, "adaptor.blocks.0"},
                     {a.out, "adaptor.out"}});
    }
    // All T rows are fetched although fewer may be used: for 100 low-rate frames the buffer holds
    // 100 rows and n_audio is 13. Readers must go by n_audio, as run_batch does when it copies the
    // leading rows, and not by the size of s.audio.
    s.audio.resize(static_cast<size_t>(T) * hp.ad_llm_dim);
    ggml_backend_tensor_get(a.out, s.audio.data(), 0, s.audio.size() * sizeof(float));
    n_audio = compute_fake_token_len(T, hp.ad_use_low_frame_rate);
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::funasr_nano
