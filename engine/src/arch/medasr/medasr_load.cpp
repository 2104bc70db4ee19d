// Loading a medasr GGUF file: capability, language and tokenizer keys, the
// family's keys and checks, the tensor table, back ends, weight data, the
// folding of the batch norms into host scale and shift vectors, and the mel
// front end with the file's filterbank and window.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "arch/medasr/medasr.h"
#include "arch/kit/header_keys.h"
#include "arch/kit/host_values.h"
#include "arch/kit/keys.h"
#include "arch/kit/tensor_lookup.h"
#include "arch/kit/tensor_types.h"
#include "arch/kit/mel_geometry.h"
#include "arch/kit/try.h"
#include "audio_lm/model.h"
#include "core/env.h"
#include "core/log.h"
#include "loader/pack_weights.h"
#include "loader/file_limits.h"
#include "loader/model_load.h"

namespace transcribe::medasr {

namespace {

constexpr transcribe_status kBad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

// The family name is a template argument of these readers, and each call yields a
// transcribe_status, so it can stand directly inside TRANSCRIBE_TRY.
constexpr auto u32 = kit::required_u32<k_name>;
constexpr auto f32 = kit::required_f32<k_name>;
constexpr auto text = kit::required_str<k_name>;

// k_norm serves norms, biases, batch-norm statistics, the window and the filterbank; k_conv the
// convolution kernels and the CTC projection stored as one; k_linear the dense matrices.
const std::vector<ggml_type> & k_norm = kit::f32_types();
const std::vector<ggml_type> & k_conv = kit::kernel_types();
const std::vector<ggml_type> & k_linear = kit::matrix_types();

constexpr kit::BindTensor<k_name> bind{};

// Layer 3 with "attn_q.weight" looks up "enc.blocks.3.attn_q.weight". The file says "blocks" where
// the graph's tensor names say "block".
bool bind_layer(ggml_context * ctx, int32_t i, const char * rest, const std::vector<ggml_type> & types,
                const std::vector<int64_t> & ne, ggml_tensor *& slot) {
    char name[128];
    std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, rest);
    return bind(ctx, name, types, ne, slot);
}

bool bind_block(ggml_context * ctx, const MedAsrHParams & hp, int32_t i, MedAsrBlock & b, RawBnTensors & bn) {
    const int64_t H = hp.hidden, I = hp.intermediate;
    return bind_layer(ctx, i, "norm_ff1.weight", k_norm, {H}, b.norm_ff1) &&
           bind_layer(ctx, i, "ff1_up.weight", k_linear, {H, I}, b.ff1_up) &&
           bind_layer(ctx, i, "ff1_down.weight", k_linear, {I, H}, b.ff1_down) &&
           bind_layer(ctx, i, "norm_attn.weight", k_norm, {H}, b.norm_attn) &&
           bind_layer(ctx, i, "attn_q.weight", k_linear, {H, H}, b.attn_q) &&
           bind_layer(ctx, i, "attn_k.weight", k_linear, {H, H}, b.attn_k) &&
           bind_layer(ctx, i, "attn_v.weight", k_linear, {H, H}, b.attn_v) &&
           bind_layer(ctx, i, "attn_o.weight", k_linear, {H, H}, b.attn_o) &&
           bind_layer(ctx, i, "norm_conv.weight", k_norm, {H}, b.norm_conv) &&
           bind_layer(ctx, i, "conv_pointwise1.weight", k_conv, {1, H, 2 * H}, b.conv_pw1) &&
           bind_layer(ctx, i, "conv_depthwise.weight", k_conv, {hp.conv_kernel, 1, H}, b.conv_dw) &&
           bind_layer(ctx, i, "conv_pointwise2.weight", k_conv, {1, H, H}, b.conv_pw2) &&
           bind_layer(ctx, i, "conv_bn.weight", k_norm, {H}, bn.weight) &&
           bind_layer(ctx, i, "conv_bn.bias", k_norm, {H}, bn.bias) &&
           bind_layer(ctx, i, "conv_bn.running_mean", k_norm, {H}, bn.running_mean) &&
           bind_layer(ctx, i, "conv_bn.running_var", k_norm, {H}, bn.running_var) &&
           bind_layer(ctx, i, "norm_ff2.weight", k_norm, {H}, b.norm_ff2) &&
           bind_layer(ctx, i, "ff2_up.weight", k_linear, {H, I}, b.ff2_up) &&
           bind_layer(ctx, i, "ff2_down.weight", k_linear, {I, H}, b.ff2_down) &&
           bind_layer(ctx, i, "norm_post.weight", k_norm, {H}, b.norm_post);
}

using kit::host_f32;

// Reads tensor contents through host_f32, so the weight data must be loaded before this is called.
// The window and filterbank values come from the file's tensors; the mode strings are fixed here.
MelConfig mel_config(const MedAsrHParams & hp, const MedAsrWeights & w) {
    MelConfig c = kit::mel_geometry(hp);
    c.pre_emphasis = 0.0f;
    c.f_min = hp.mel_lower_hz;
    c.f_max = hp.mel_upper_hz;
    c.pad_mode = "none";
    c.window = "hann_symmetric";
    c.normalize = "none";
    c.log_clamp_min = hp.log_clamp_min;
    c.window_weights = host_f32(w.window);
    // The file's filterbank is bin-major (element (m, k) at k * mels + m);
    // the front end wants it mel-major.
    const std::vector<float> fb = host_f32(w.mel_filterbank);
    // A real transform of n_fft samples has n_fft / 2 + 1 bins, 257 for 512. With 128 mels, the
    // value for mel 2 and bin 3 is read from 3 * 128 + 2 = 386 and written to 2 * 257 + 3 = 517.
    const size_t mels = static_cast<size_t>(hp.num_mels), bins = static_cast<size_t>(hp.n_fft / 2 + 1);
    c.mel_filterbank.assign(mels * bins, 0.0f);
    for (size_t k = 0; k < bins; ++k)
        for (size_t m = 0; m < mels; ++m) c.mel_filterbank[m * bins + k] = fb[k * mels + m];
    return c;
}

// What the network relies on and the checks above do not cover: refused
// here rather than failing inside a graph.
transcribe_status check_network(const MedAsrHParams & hp) {
    // Relies on read_medasr_hparams having refused n_heads < 1, as it divides by it. The two mel
    // counts must agree because the graph input is num_mels wide while the first dense matrix is
    // bound with num_mel_bins. The head size must be even because the rotary embedding turns
    // elements in pairs.
    if (hp.n_layers < 1 || hp.num_mel_bins != hp.num_mels || hp.sub_kernel < 1 || hp.conv_kernel < 1 ||
        (hp.hidden / hp.n_heads) % 2 != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "medasr: unusable network shape (n_layers=%d, num_mel_bins=%d, num_mels=%d, sub_kernel=%d, "
                "conv_kernel=%d, head size=%d)",
                hp.n_layers, hp.num_mel_bins, hp.num_mels, hp.sub_kernel, hp.conv_kernel, hp.hidden / hp.n_heads);
        return kBad;
    }
    // Class indices run from 0 to ctc_vocab_size - 1. A blank beyond them would never equal the
    // greedy choice, so no frame would count as blank in decoding.
    if (hp.ctc_blank_id >= hp.ctc_vocab_size) {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr: ctc.blank_id %d outside the %d classes", hp.ctc_blank_id,
                hp.ctc_vocab_size);
        return kBad;
    }
    return TRANSCRIBE_STATUS_OK;
}

// The order carries dependencies: the hyperparameters give the tensor shapes, the checks come
// before anything is sized from them, and the weight data must be in place before the batch norms
// are folded, the products packed and the mel tables copied. The first failing step ends the load
// with its status.
transcribe_status load_into(MedAsrModel & m, Loader & loader, const transcribe_model_load_params * params) {
    // 4, 5.
    apply_family_invariants(m);
    TRANSCRIBE_TRY(kit::read_model_header(loader, m));
    TRANSCRIBE_TRY(read_medasr_hparams(loader.gguf, m.hp));
    TRANSCRIBE_TRY(check_network(m.hp));
    // 6.
    m.caps.max_audio_ms = medasr_max_audio_ms(m.hp);
    // 7 to 11.
    TRANSCRIBE_TRY(audio_lm::take_weights(loader, params, k_name, m, m.weights_ctx, build_medasr_weights));
    // The override call takes two switches, and this family has only one, so the second is a
    // throwaway.
    bool unused = true;
    flash::apply_env_overrides(m.flash, unused);
    // 12.
    TRANSCRIBE_TRY(fuse_batch_norm(m.hp, m.w));
    // Needs the back end name, the convolution switches and the plan in the model as well as the
    // bound weights, hence its place after take_weights.
    TRANSCRIBE_TRY(pack_encoder_products(m));
    // 14.
    const MelConfig mc = mel_config(m.hp, m.w);
    // `mc` already holds host copies of the window and filterbank, so this step needs no tensor
    // access through `w`.
    TRANSCRIBE_TRY(kit::take_framed_mel(m, k_name, mc));
    return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Sets what holds for any medasr file, before the file's own keys are read. Token timestamps are
// the finest kind because fill_result builds token entries and nothing below them, and streaming
// is off to match the operation table, which has no stream entries.
void apply_family_invariants(MedAsrModel & m) {
    m.caps.struct_size = sizeof(transcribe_capabilities);
    m.caps.sample_rate = 16000;
    m.caps.lang_detect = false;
    m.caps.translate = false;
    m.caps.streaming = false;
    m.caps.max_timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
    // Or-ed in, so feature bits set elsewhere survive.
    m.caps.features |= 0x08;
}

// Stops at the first key that fails or the first check that does not hold, leaving `hp` partly
// filled; the values are usable only after an OK status. The checks sit between the reads, so an
// unsupported encoder is reported before a missing CTC or front-end key.
transcribe_status read_medasr_hparams(const gguf_context * ctx, MedAsrHParams & hp) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    TRANSCRIBE_TRY(kit::read_layer_count(ctx, k_name, "stt.medasr.encoder.n_layers", hp.n_layers, u32));
    TRANSCRIBE_TRY(u32(ctx, "stt.medasr.encoder.hidden", hp.hidden));
    TRANSCRIBE_TRY(u32(ctx, "stt.medasr.encoder.n_heads", hp.n_heads));
    TRANSCRIBE_TRY(u32(ctx, "stt.medasr.encoder.n_kv_heads", hp.n_kv_heads));
    TRANSCRIBE_TRY(u32(ctx, "stt.medasr.encoder.head_dim", hp.head_dim));
    TRANSCRIBE_TRY(u32(ctx, "stt.medasr.encoder.intermediate", hp.intermediate));
    TRANSCRIBE_TRY(text(ctx, "stt.medasr.encoder.hidden_act", hp.hidden_act));
    TRANSCRIBE_TRY(u32(ctx, "stt.medasr.encoder.conv_kernel", hp.conv_kernel));
    TRANSCRIBE_TRY(f32(ctx, "stt.medasr.encoder.conv_residual_w0", hp.conv_residual_w0));
    TRANSCRIBE_TRY(f32(ctx, "stt.medasr.encoder.conv_residual_w1", hp.conv_residual_w1));
    TRANSCRIBE_TRY(f32(ctx, "stt.medasr.encoder.ff_residual_w0", hp.ff_residual_w0));
    TRANSCRIBE_TRY(f32(ctx, "stt.medasr.encoder.ff_residual_w1", hp.ff_residual_w1));
    TRANSCRIBE_TRY(f32(ctx, "stt.medasr.encoder.layer_norm_eps", hp.layer_norm_eps));
    TRANSCRIBE_TRY(u32(ctx, "stt.medasr.encoder.max_pos_emb", hp.max_pos_emb));
    TRANSCRIBE_TRY(f32(ctx, "stt.medasr.encoder.batch_norm_momentum", hp.batch_norm_momentum));
    TRANSCRIBE_TRY(f32(ctx, "stt.medasr.encoder.rope_theta", hp.rope_theta));
    TRANSCRIBE_TRY(text(ctx, "stt.medasr.encoder.rope_type", hp.rope_type));
    TRANSCRIBE_TRY(u32(ctx, "stt.medasr.encoder.num_mel_bins", hp.num_mel_bins));
    TRANSCRIBE_TRY(u32(ctx, "stt.medasr.encoder.sub_kernel", hp.sub_kernel));
    TRANSCRIBE_TRY(u32(ctx, "stt.medasr.encoder.sub_stride", hp.sub_stride));
    TRANSCRIBE_TRY(u32(ctx, "stt.medasr.encoder.sub_channels", hp.sub_channels));
    TRANSCRIBE_TRY(kit::read_layer_count(ctx, k_name, "stt.medasr.encoder.sub_n_layers", hp.sub_n_layers, u32));
    // The test for n_heads < 1 has to come first, as it keeps the remainder from dividing by zero.
    // A hidden size of 512 with 8 heads passes; 500 leaves a remainder of 4 and is refused.
    if (hp.n_heads < 1 || hp.hidden % hp.n_heads != 0) {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden,
                hp.n_heads);
        return kBad;
    }
    // build_encoder_graph writes out exactly two convolutions and encoder_frames applies its
    // length formula exactly twice, so another count would need changes in both.
    if (hp.sub_n_layers != 2 || hp.sub_stride != 2) {
        log_msg(TRANSCRIBE_LOG_ERROR,
                "medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs implemented",
                hp.sub_n_layers, hp.sub_stride);
        return kBad;
    }
    // attention() rotates with rope_theta alone and passes neutral scaling factors, so a file
    // asking for another scheme cannot be honoured.
    if (hp.rope_type != "default") {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
        return kBad;
    }
    TRANSCRIBE_TRY(u32(ctx, "stt.medasr.ctc.vocab_size", hp.ctc_vocab_size));
    TRANSCRIBE_TRY(u32(ctx, "stt.medasr.ctc.blank_id", hp.ctc_blank_id));
    // These keys carry no family name. num_mels, n_fft and win_length also fix the shapes
    // build_medasr_weights asks for, so a mismatch with the stored filterbank or window surfaces
    // there.
    TRANSCRIBE_TRY(text(ctx, "stt.frontend.type", hp.frontend_type));
    TRANSCRIBE_TRY(u32(ctx, "stt.frontend.sample_rate", hp.sample_rate));
    TRANSCRIBE_TRY(u32(ctx, "stt.frontend.num_mels", hp.num_mels));
    TRANSCRIBE_TRY(u32(ctx, "stt.frontend.n_fft", hp.n_fft));
    TRANSCRIBE_TRY(u32(ctx, "stt.frontend.win_length", hp.win_length));
    TRANSCRIBE_TRY(u32(ctx, "stt.frontend.hop_length", hp.hop_length));
    TRANSCRIBE_TRY(text(ctx, "stt.frontend.window", hp.window));
    TRANSCRIBE_TRY(text(ctx, "stt.frontend.normalize", hp.normalize));
    TRANSCRIBE_TRY(text(ctx, "stt.frontend.pad_mode", hp.pad_mode));
    TRANSCRIBE_TRY(text(ctx, "stt.frontend.mel_norm", hp.mel_norm));
    TRANSCRIBE_TRY(f32(ctx, "stt.frontend.log_clamp_min", hp.log_clamp_min));
    TRANSCRIBE_TRY(f32(ctx, "stt.frontend.mel_lower_hz", hp.mel_lower_hz));
    TRANSCRIBE_TRY(f32(ctx, "stt.frontend.mel_upper_hz", hp.mel_upper_hz));
    return TRANSCRIBE_STATUS_OK;
}

// Only finds tensors and stores their pointers; no weight values are read here. On failure `w` is
// left partly filled.
transcribe_status build_medasr_weights(ggml_context * ctx, const MedAsrHParams & hp, MedAsrWeights & w) {
    if (!ctx) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    const int64_t H = hp.hidden, S = hp.sub_channels, K = hp.sub_kernel, V = hp.ctc_vocab_size;
    // The first failed lookup ends the chain. Convolution kernels are {width, inputs, outputs}:
    // conv_0 keeps H channels, conv_1 goes from H to S, and dense_1 brings S back to H for the
    // encoder layers.
    if (!bind(ctx, "frontend.mel_filterbank", k_norm, {hp.num_mels, hp.n_fft / 2 + 1}, w.mel_filterbank) ||
        !bind(ctx, "frontend.window", k_norm, {hp.win_length}, w.window) ||
        !bind(ctx, "enc.subsampling.dense_0.weight", k_linear, {hp.num_mel_bins, H}, w.dense_0_w) ||
        !bind(ctx, "enc.subsampling.dense_0.bias", k_norm, {H}, w.dense_0_b) ||
        !bind(ctx, "enc.subsampling.conv_0.weight", k_conv, {K, H, H}, w.conv_0_w) ||
        !bind(ctx, "enc.subsampling.conv_0.bias", k_norm, {H}, w.conv_0_b) ||
        !bind(ctx, "enc.subsampling.conv_1.weight", k_conv, {K, H, S}, w.conv_1_w) ||
        !bind(ctx, "enc.subsampling.conv_1.bias", k_norm, {S}, w.conv_1_b) ||
        !bind(ctx, "enc.subsampling.dense_1.weight", k_linear, {S, H}, w.dense_1_w) ||
        !bind(ctx, "enc.subsampling.dense_1.bias", k_norm, {H}, w.dense_1_b)) {
        return kBad;
    }
    // A negative count would turn into a huge size_t; clamped to 0 it gives empty vectors, and the
    // loop below does not run.
    const size_t n = static_cast<size_t>(std::max(hp.n_layers, 0));
    w.blocks.assign(n, MedAsrBlock{});
    w.raw_bn.assign(n, RawBnTensors{});
    for (int32_t i = 0; i < hp.n_layers; ++i) {
        if (!bind_block(ctx, hp, i, w.blocks[static_cast<size_t>(i)], w.raw_bn[static_cast<size_t>(i)])) return kBad;
    }
    // The projection is bound as a kernel of width 1, hence k_conv and the leading 1; the graph
    // drops that axis and multiplies by it as a matrix.
    if (!bind(ctx, "enc.out_norm.weight", k_norm, {H}, w.out_norm) ||
        !bind(ctx, "ctc.proj.weight", k_conv, {1, H, V}, w.ctc_w) || !bind(ctx, "ctc.proj.bias", k_norm, {V}, w.ctc_b)) {
        return kBad;
    }
    return TRANSCRIBE_STATUS_OK;
}

// With fixed running statistics, g * (x - mu) / sqrt(var + eps) + b is linear in x, so it becomes
// scale * x + shift with scale = g / sqrt(var + eps) and shift = b - mu * scale. For g = 2, var =
// 4, mu = 3, b = 1, and eps ignored, scale is 1 and shift is -2: x = 5 gives 3 either way.
transcribe_status fuse_batch_norm(const MedAsrHParams & hp, MedAsrWeights & w) {
    // 1, 2.
    if (hp.n_layers < 1 || hp.hidden < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    // The raw list is emptied at the end of a successful call, so a second call on the same
    // weights ends here with an error instead of folding again.
    if (w.raw_bn.size() != static_cast<size_t>(hp.n_layers)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d",
                w.raw_bn.size(), hp.n_layers);
        return kBad;
    }
    // 3, 4.
    const size_t H = static_cast<size_t>(hp.hidden), n = static_cast<size_t>(hp.n_layers);
    // Both tables are sized and zeroed up front. A failure at a later layer leaves a mix of folded
    // and zero rows, so they are valid only after an OK status.
    w.bn_scale.assign(n, std::vector<float>(H, 0.0f));
    w.bn_shift.assign(n, std::vector<float>(H, 0.0f));
    for (size_t i = 0; i < n; ++i) {
        const RawBnTensors & bn = w.raw_bn[i];
        if (!bn.weight || !bn.bias || !bn.running_mean || !bn.running_var) {
            log_msg(TRANSCRIBE_LOG_ERROR, "medasr fuse_batch_norm: missing raw BN tensor at layer %d",
                    static_cast<int>(i));
            return kBad;
        }
        // The loop below indexes all four up to H, which holds because bind_block asked for each
        // with shape {H}.
        const std::vector<float> g = host_f32(bn.weight), b = host_f32(bn.bias), mu = host_f32(bn.running_mean),
                                 var = host_f32(bn.running_var);
        for (size_t c = 0; c < H; ++c) {
            // The added constant keeps a channel with zero variance finite: sqrt(1e-5) is about
            // 0.00316, so its scale is about 316 times g.
            const float scale = g[c] / std::sqrt(var[c] + 1e-5f);
            w.bn_scale[i][c] = scale;
            // fma computes b - mu * scale with a single rounding, so swapping it for a separate
            // multiply and add can change the last bits.
            w.bn_shift[i][c] = std::fma(-mu[c], scale, b[c]);
        }
    }
    // 5.
    w.raw_bn.clear();
    return TRANSCRIBE_STATUS_OK;
}

// Hop times total stride, in milliseconds rounded down: a hop of 160 at 16000 Hz with two stride-2
// layers gives 160 * 4 * 1000 / 16000 = 40. A result of 0 means unknown; fill_result then falls
// back to k_token_ms and medasr_max_audio_ms returns 0.
int64_t medasr_ms_per_encoder_frame(const MedAsrHParams & hp) {
    if (hp.hop_length < 1 || hp.sample_rate < 1) return 0;
    // The factor used when the subsampling fields are unset, equal to two stride-2 layers.
    int64_t f = 4;
    if (hp.sub_stride >= 1 && hp.sub_n_layers >= 1) {
        f = 1;
        // Stops once f exceeds INT32_MAX: the last multiplication then starts from at most that
        // value, and its product with an int32 stride still fits in 64 bits.
        for (int32_t i = 0; i < hp.sub_n_layers && f <= INT32_MAX; ++i) f *= hp.sub_stride;
    }
    // Widened before the first multiplication, so the product is not formed in 32 bits.
    return int64_t(hp.hop_length) * f * 1000 / hp.sample_rate;
}

// The longest audio whose encoder frames stay within max_pos_emb positions: 40 ms frames and 1500
// positions give 60000 ms.
int64_t medasr_max_audio_ms(const MedAsrHParams & hp) {
    const int64_t m = medasr_ms_per_encoder_frame(hp);
    if (m < 1 || hp.max_pos_emb < 1) return 0;
    return m * hp.max_pos_emb;
}

transcribe_status pack_encoder_products(MedAsrModel & m) {
    // The pointwise kernels are products only where the graph takes them as
    // matrices (a single run on a back end that convolves them reads them as
    // stored). The second dense layer of the subsampler is cast to F32 unless
    // it is F16, so only its F16 form is a product of its own.
    const bool pw_products = conformer::detect_direct_pw(m.backend_name.c_str(), m.conv_switches.pointwise_matmul);
    // Plain tensors are listed without a kind; only the pointwise kernels below name one. The
    // subsampling convolutions and the CTC projection are not in the list and stay as stored.
    std::vector<products::WeightToPack> weights = {m.w.dense_0_w};
    if (m.w.dense_1_w && m.w.dense_1_w->type == GGML_TYPE_F16) weights.push_back(m.w.dense_1_w);
    for (const MedAsrBlock & b : m.w.blocks) {
        weights.insert(weights.end(),
                       {b.ff1_up, b.ff1_down, b.attn_q, b.attn_k, b.attn_v, b.attn_o, b.ff2_up, b.ff2_down});
        // A file whose matrices are Q8_0 keeps its pointwise kernels F16; it
        // was chosen for 8-bit products, so they take the int8 one too.
        const products::Kind pw_kind = b.ff1_up->type == GGML_TYPE_Q8_0 ? products::Kind::int8 : products::Kind::bf16;
        if (pw_products) weights.insert(weights.end(), {{b.conv_pw1, pw_kind}, {b.conv_pw2, pw_kind}});
    }
    // The packed forms go into the model's own `packed`, next to the weights they were made from.
    return products::pack_weights(m.plan, weights, k_name, m.packed);
}

// The shared loader is given the model type, the operation table and the default variant;
// load_into supplies the steps particular to this family.
transcribe_status load(Loader & loader, const transcribe_model_load_params * params, transcribe_model ** out) {
    return model_load::load_model<MedAsrModel>(loader, params, out, &arch, k_default_variant, load_into);
}

}  // namespace transcribe::medasr
