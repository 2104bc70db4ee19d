// The medasr family: front-end filterbank and window, the dense and
// convolution subsampling, the Conformer layers with their raw batch norms,
// the out norm and the CTC projection; a SentencePiece vocabulary.
#include <algorithm>
#include <cmath>
#include <random>

#include "profiles/medasr_profile.h"
#include "profiles/mel_frontend.h"
#include "profiles/tensor_list.h"
#include "profiles/tiny_or_real.h"

namespace modelwriter::medasr {

// Fields not set here keep the Plan's defaults, such as sub_stride 2, n_fft 512 and win 400. Some
// numbers must move together: 8 heads of 64 values make up the width of 512, and mels, which sizes
// the filterbank, equals mel_bins, which sizes the input of the first dense layer.
Plan real_plan() {
    Plan p;
    p.n_layers = 17;
    p.hidden = 512;
    p.heads = 8;
    p.kv_heads = 8;
    p.head_dim = 64;
    p.intermediate = 2048;
    p.conv_kernel = 31;
    p.max_pos_emb = 5000;
    p.mel_bins = 128;
    p.mels = 128;
    p.sub_kernel = 3;
    p.sub_channels = 512;
    p.vocab = 512;
    p.matrix_type = GGML_TYPE_F16;
    p.weight_scale = 0.04f;
    p.keep_values = false;
    return p;
}

void build(GgufBuilder & b, const Plan & p) {
    const std::string E = "stt.medasr.encoder.", F = "stt.frontend.";
    std::vector<std::string> pieces = p.pieces;
    // A plan that brings its own pieces gets them unchanged, with no padding to p.vocab. The
    // default list names each added piece after its own id, so a vocab of 12 ends with w11. The
    // floor of 5 leaves one ordinary piece after the four special ones even when vocab is 0.
    if (pieces.empty()) {
        pieces = {"<blank>", "<s>", "</s>", "<unk>"};
        while (pieces.size() < std::max<uint32_t>(p.vocab, 5)) pieces.push_back("\xE2\x96\x81w" + std::to_string(pieces.size()));
    }
    b.keep_values(p.keep_values);
    b.str("general.architecture", "medasr")
        .str("tokenizer.ggml.model", "bpe")
        .strings("tokenizer.ggml.tokens", pieces)
        .u32(E + "n_layers", p.n_layers)
        .u32(E + "hidden", p.hidden)
        .u32(E + "n_heads", p.heads)
        .u32(E + "n_kv_heads", p.kv_heads)
        .u32(E + "head_dim", p.head_dim)
        .u32(E + "intermediate", p.intermediate)
        .str(E + "hidden_act", "silu")
        .u32(E + "conv_kernel", p.conv_kernel)
        .f32(E + "conv_residual_w0", p.conv_w0)
        .f32(E + "conv_residual_w1", p.conv_w1)
        .f32(E + "ff_residual_w0", p.ff_w0)
        .f32(E + "ff_residual_w1", p.ff_w1)
        .f32(E + "layer_norm_eps", p.eps)
        .u32(E + "max_pos_emb", p.max_pos_emb)
        .f32(E + "batch_norm_momentum", p.bn_momentum)
        .f32(E + "rope_theta", p.rope_theta)
        .str(E + "rope_type", p.rope_type)
        .u32(E + "num_mel_bins", p.mel_bins)
        .u32(E + "sub_kernel", p.sub_kernel)
        .u32(E + "sub_stride", p.sub_stride)
        .u32(E + "sub_channels", p.sub_channels)
        .u32(E + "sub_n_layers", p.sub_layers)
        .u32("stt.medasr.ctc.vocab_size", p.vocab)
        .u32("stt.medasr.ctc.blank_id", p.blank);
    // The mel count, sample rate, FFT size, window and hop are copied from the plan over whatever
    // the initialiser holds, so only the rest is given here.
    write_plan_geometry(b, p, {.type = "log_mel", .window = "hann", .normalize = "none", .rate_first = true});
    b.str(F + "pad_mode", "none")
        .str(F + "mel_norm", "slaney")
        .f32(F + "log_clamp_min", p.log_clamp_min)
        .f32(F + "mel_lower_hz", p.lower_hz)
        .f32(F + "mel_upper_hz", p.upper_hz);
    if (!p.variant.empty()) b.str("stt.variant", p.variant);

    // The keys carry the plan's numbers as they are, but these sizes are raised to at least 1. A
    // plan with hidden 0 therefore writes the key as 0 beside tensors of width 1.
    auto pos = [](int64_t v) { return std::max<int64_t>(v, 1); };
    const int64_t H = pos(p.hidden), I = pos(p.intermediate), K = pos(p.sub_kernel), S = pos(p.sub_channels);
    const int64_t V = pos(p.vocab);
    // Dense shapes are input then output, convolution shapes kernel, input, output. Sizes chain
    // from mel_bins to H, then to S and back to H. An n_fft of 512 gives 257 filterbank bins.
    // sub_layers and sub_stride change only their keys, not this list.
    std::vector<ListedTensor> list = {
        {"frontend.mel_filterbank", {pos(p.mels), int64_t(p.n_fft / 2 + 1)}, false},
        {"frontend.window", {pos(p.win)}, false},
        {"enc.subsampling.dense_0.weight", {pos(p.mel_bins), H}, true},
        {"enc.subsampling.dense_0.bias", {H}, false},
        {"enc.subsampling.conv_0.weight", {K, H, H}, false},
        {"enc.subsampling.conv_0.bias", {H}, false},
        {"enc.subsampling.conv_1.weight", {K, H, S}, false},
        {"enc.subsampling.conv_1.bias", {S}, false},
        {"enc.subsampling.dense_1.weight", {S, H}, true},
        {"enc.subsampling.dense_1.bias", {H}, false},
    };
    for (uint32_t i = 0; i < p.n_layers; ++i) {
        const std::string pre = "enc.blocks." + std::to_string(i) + ".";
        // The attention matrices are H by H whatever heads, kv_heads and head_dim say. The first
        // pointwise convolution yields 2 * H channels because a Conformer's gated linear unit
        // halves them before the depthwise step, whose filters each read one channel.
        const std::vector<ListedTensor> block = {
            {pre + "norm_ff1.weight", {H}, false},
            {pre + "ff1_up.weight", {H, I}, true},
            {pre + "ff1_down.weight", {I, H}, true},
            {pre + "norm_attn.weight", {H}, false},
            {pre + "attn_q.weight", {H, H}, true},
            {pre + "attn_k.weight", {H, H}, true},
            {pre + "attn_v.weight", {H, H}, true},
            {pre + "attn_o.weight", {H, H}, true},
            {pre + "norm_conv.weight", {H}, false},
            {pre + "conv_pointwise1.weight", {1, H, 2 * H}, false},
            {pre + "conv_depthwise.weight", {pos(p.conv_kernel), 1, H}, false},
            {pre + "conv_pointwise2.weight", {1, H, H}, false},
            {pre + "conv_bn.weight", {H}, false},
            {pre + "conv_bn.bias", {H}, false},
            {pre + "conv_bn.running_mean", {H}, false},
            {pre + "conv_bn.running_var", {H}, false},
            {pre + "norm_ff2.weight", {H}, false},
            {pre + "ff2_up.weight", {H, I}, true},
            {pre + "ff2_down.weight", {I, H}, true},
            {pre + "norm_post.weight", {H}, false},
        };
        list.insert(list.end(), block.begin(), block.end());
    }
    list.push_back({"enc.out_norm.weight", {H}, false});
    // A kernel of length 1 makes this a linear map applied frame by frame. V follows p.vocab, not
    // the number of pieces, so a plan with its own pieces has to keep the two equal.
    list.push_back({"ctc.proj.weight", {1, H, V}, false});
    list.push_back({"ctc.proj.bias", {V}, false});

    // With the default plan the list holds 10 + 2 * 20 + 3 = 53 tensors; with n_layers 0 it holds
    // 13.
    write_list(b, p, list, 37, HannWindow::symmetric);
}

namespace {

MODELWRITER_PROFILE("medasr", "MedASR recogniser (tiny; --real-size: the 100M class's dimensions, F16)",
                    plan_or_real(build, real_plan));

}  // namespace

}  // namespace modelwriter::medasr
