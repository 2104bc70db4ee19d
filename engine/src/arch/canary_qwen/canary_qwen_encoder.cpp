// The canary_qwen audio encoder: the shared subsampling and conformer blocks
// with the family's relative-position table, and the projection into the
// decoder width; and the encoder pass of a run.
#include <chrono>
#include <cmath>
#include <cstdio>

#include "core/stage_clock.h"
#include "arch/canary_qwen/canary_qwen.h"
#include "arch/kit/block_dumps.h"
#include "arch/kit/conformer_params.h"
#include "arch/kit/new_graph.h"
#include "blocks/conv.h"
#include "blocks/graph_util.h"
#include "blocks/heads_attention.h"
#include "core/log.h"
#include "debug/transcribe_debug.h"
#include "runtime/session_compute.h"

namespace transcribe::canary_qwen {

namespace {

using blocks::input;
using stage_clock::now_us;

using kit::dumped;

}  // namespace

// For n of 1 or more each step is n / 2 rounded up, so 100 frames become 50, 25 and then 13. The
// result never drops below 1: even n = 0 gives 1, because -1 / 2 truncates to 0, so an empty clip
// has to be recognised before this call.
int32_t subsampled_frames(int32_t n) {
    for (int i = 0; i < 3; ++i) n = (n - 1) / 2 + 1;
    return n;
}

// Only records operations in ctx; the data is uploaded and computed by encoder_pass. A failure
// returns early with graph and out still null while some inputs may already be set, so callers
// must test those two fields and not mel or pre.
EncoderGraph build_encoder_graph(ggml_context * ctx, const CanaryQwenWeights & w, const CanaryQwenHParams & hp,
                                 int32_t n_mel_frames, blocks::KvCast kv_cast, bool flash, const char * backend_name,
                                 const conformer::ConvSwitches & conv_switches) {
    EncoderGraph r;
    conformer::ConvPolicy policy;
    policy.pointwise_matmul = conformer::detect_direct_pw(backend_name, conv_switches.pointwise_matmul);
    policy.depthwise_direct = conformer::resolve_conv_direct(conv_switches.depthwise_direct, true);
    if (!ctx || n_mel_frames <= 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                static_cast<void *>(ctx), n_mel_frames);
        return r;
    }
    // The mel input below is shaped with a literal 128. check_hparams refuses the same geometries
    // at load time, so a loaded model does not get here with others.
    if (hp.enc_subsampling_factor != 8 || hp.num_mels != 128) {
        log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
                hp.enc_subsampling_factor, hp.num_mels);
        return r;
    }
    r.mel = input(ctx, GGML_TYPE_F32, "mel.in", n_mel_frames, 128);
    r.mel_dbg = r.mel;
    ggml_tensor * x = conformer::build_pre_encode(ctx, w.pre, r.mel, policy, "enc.pre_encode", k_tag, nullptr);
    if (!x) return r;  // only the mel input set
    r.pre = debug::mark_tensor_for_dump(x);
    // T is taken from the subsampling's real output, not from subsampled_frames, so the position
    // table and the row count read back later follow the graph itself.
    const int64_t d = hp.enc_d_model, T = x->ne[1];
    const int32_t L = hp.enc_n_layers;
    // Without blocks nothing would read the position input, so it would be in no graph and get no
    // memory. It stays null and encoder_pass skips its upload.
    if (L > 0) {
        r.pos = input(ctx, GGML_TYPE_F32, "pos_emb.in", d, 2 * T - 1);
        r.pos_dbg = r.pos;
    }
    const conformer::BlockParams p =
        kit::conformer_block_params(hp.enc_d_model, hp.enc_n_heads, hp.enc_conv_kernel, kv_cast, policy, flash);
    char name[64];
    for (int32_t i = 0; i < L; ++i) {
        x = conformer::build_conformer_block(ctx, x, r.pos, w.enc[static_cast<size_t>(i)].view(), p, nullptr);
        if (!x) return r;
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        if (i == 0) r.block0 = dumped(x, name);
        // With 32 layers blocks 0, 16 and 31 are kept. With 2 layers block 1 is both the middle
        // and the last one, and with a single layer only block0 is set.
        if (i >= 1 && i == L / 2) r.block_mid = dumped(x, name);
        if (i >= 1 && i == L - 1) r.block_last = dumped(x, name);
    }
    x = ggml_reshape_2d(ctx, x, d, T);
    // A transpose only swaps the strides of a view; ggml_cont writes it out contiguously so that
    // it can be read as a flat array.
    r.final_t = dumped(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final");  // [T', d]
    r.proj = blocks::linear(ctx, w.proj_w, x, w.proj_b);                       // [O, T']
    ggml_set_name(r.proj, "perception.proj.out");
    // The output flag keeps the allocator from reusing this memory for other nodes, since
    // encoder_pass reads it after the compute.
    ggml_set_output(r.proj);
    r.graph = kit::new_graph(ctx, 16384, "canary_qwen encoder: ggml_new_graph_custom failed");
    if (!r.graph) return r;
    ggml_build_forward_expand(r.graph, r.proj);
    // The projection does not depend on final_t, so it needs its own expansion or it would not be
    // computed.
    ggml_build_forward_expand(r.graph, r.final_t);
    r.out = r.proj;
    return r;
}

// With d = 4 and T = 3 there are 5 rows for positions 2, 1, 0, -1, -2, and inv_freq is 1 and 0.01.
// Row 0 is then sin 2, cos 2, sin 0.02, cos 0.02, and the centre row T - 1 is 0, 1, 0, 1. With an
// odd d the last column stays zero.
void build_relpos_emb_host(std::vector<float> & table, std::vector<float> & inv_freq, int32_t d, int32_t T) {
    const int32_t rows = T >= 1 ? 2 * T - 1 : 0;
    table.assign(static_cast<size_t>(rows) * static_cast<size_t>(d > 0 ? d : 0), 0.0f);
    inv_freq.assign(static_cast<size_t>(d > 0 ? d / 2 : 0), 0.0f);
    if (d < 2 || T < 1) return;
    for (int32_t j = 0; j < d / 2; ++j) inv_freq[static_cast<size_t>(j)] = std::exp(2.0f * j * (-9.2103405f / d));
    for (int32_t r = 0; r < rows; ++r) {
        const float p = static_cast<float>(T - 1 - r);
        float * row = table.data() + static_cast<size_t>(r) * d;
        for (int32_t j = 0; j < d / 2; ++j) {
            const float a = p * inv_freq[static_cast<size_t>(j)];
            row[2 * j] = std::sin(a);
            row[2 * j + 1] = std::cos(a);
        }
    }
}

// s.mel must already hold n_mel_frames x 128 floats. n_audio is zeroed first, so it is 0 on every
// failing return.
transcribe_status encoder_pass(CanaryQwenSession & s, const CanaryQwenModel & m, int32_t n_mel_frames,
                               int32_t & n_audio, bool verbose) {
    const CanaryQwenHParams & hp = m.hp;
    n_audio = 0;
    auto say = [&](const char * msg) {
        if (verbose) log_msg(TRANSCRIBE_LOG_ERROR, "%s", msg);
    };
    if (!audio_lm::reset_compute_ctx(s, 32)) {
        say("canary_qwen run: ggml_init failed (encoder)");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    EncoderGraph g = build_encoder_graph(s.compute_ctx, m.w, hp, n_mel_frames, blocks::KvCast::Auto, s.enc_flash,
                                         m.backend_name.c_str(), m.conv_switches);
    if (!g.graph || !g.out) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    if (!ensure_session_sched(s, m.plan, 16384, k_tag)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
    // The scheduler still holds the allocation of the previous graph and must drop it before a new
    // one is allocated.
    ggml_backend_sched_reset(s.sched);
    // Allocation gives the input tensors their memory, so both uploads have to come after it and
    // before the compute.
    if (!alloc_sched_graph(s.sched, g.graph, k_tag, __LINE__, -1)) {
        say("canary_qwen run: encoder graph allocation failed — out of memory.");
        return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // Frames are innermost: the values of one mel band lie together. 100 frames make 100 x 128 x 4
    // = 51200 bytes.
    ggml_backend_tensor_set(g.mel, s.mel.data(), 0, static_cast<size_t>(n_mel_frames) * 128 * sizeof(float));
    const bool dumps = debug::enabled();
    if (dumps) {
        const int64_t shape[2] = {128, n_mel_frames};
        debug::dump_host_f32("enc.mel.in", s.mel.data(), int64_t{128} * n_mel_frames, shape, 2, "frontend.mel.norm");
    }
    if (g.pos) {
        // Inverts the 2T' - 1 of the graph: 25 rows give T' = 13.
        const int32_t T = static_cast<int32_t>((g.pos->ne[1] + 1) / 2);
        build_relpos_emb_host(s.relpos, s.inv_freq, hp.enc_d_model, T);
        ggml_backend_tensor_set(g.pos, s.relpos.data(), 0, s.relpos.size() * sizeof(float));
        if (dumps) debug::dump_tensor("enc.pos_emb", g.pos, "encoder.pos_emb");
    }
    configure_session_threads(s, s.n_threads);
    // Only the compute is timed, not graph building or uploads; run_batch adds these figures up.
    const int64_t t0 = now_us();
    const ggml_status gs = ggml_backend_sched_graph_compute(s.sched, g.graph);
    s.encode_us = now_us() - t0;
    if (gs != GGML_STATUS_SUCCESS) {
        if (verbose) log_msg(TRANSCRIBE_LOG_ERROR, "canary_qwen run: encoder compute failed (%d)", static_cast<int>(gs));
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
    }
    if (dumps) {
        if (g.pre) debug::dump_tensor("enc.pre_encode.out", g.pre, "encoder.pre_encode");
        if (g.block0) debug::dump_tensor("enc.block.0.out", g.block0, "encoder.block0");
        if (g.block_mid) debug::dump_tensor(ggml_get_name(g.block_mid), g.block_mid, "encoder.block_mid");
        if (g.block_last) debug::dump_tensor(ggml_get_name(g.block_last), g.block_last, "encoder.block_last");
        debug::dump_tensor("enc.final", g.final_t, "encoder.final");
        debug::dump_tensor("perception.proj.out", g.proj, "perception.proj.out");
    }
    // Each frame is one contiguous row of output_dim floats. The buffer size matches the tensor
    // because the projection weight was bound with that same width at load time.
    n_audio = static_cast<int32_t>(g.out->ne[1]);
    s.audio.resize(static_cast<size_t>(n_audio) * hp.output_dim);
    ggml_backend_tensor_get(g.out, s.audio.data(), 0, s.audio.size() * sizeof(float));
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::canary_qwen
