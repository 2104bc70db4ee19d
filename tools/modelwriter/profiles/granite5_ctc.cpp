// The granite5_ctc family: input projection, CTC head and bypass, the
// Conformer blocks with their batch norms, the mel filterbank and window.
#include <algorithm>
#include <cmath>
#include <random>

#include "profiles/granite5_ctc_profile.h"
#include "profiles/mel_frontend.h"
#include "profiles/tensor_list.h"
#include "profiles/tiny_or_real.h"

namespace modelwriter::granite5_ctc {

// Builds a granite5_ctc GGUF model from a Plan: build writes the metadata keys, derives the tensor
// widths, lists the names and shapes and passes the list to write_list. Keys hold the Plan's
// numbers as given, while shapes use sizes of at least 1, so a file with a bad key still has valid
// tensors. Related sizes are separate Plan fields that nothing here checks against each other, so
// real_plan has to set them consistently. The profile at the end offers the default Plan and
// real_plan.
Plan real_plan() {
    Plan p;
    p.n_layers = 16;
    p.hidden = 1024;
    p.heads = 8;
    p.head_dim = 128;
    p.intermediate = 4096;
    p.mels = 80;
    // Follows from the front end: 80 mel bands, doubled by the deltas and doubled again by
    // stacking two frames, is 320. The default Plan agrees, with 8 * 2 * 2 = 32. A change to mels,
    // deltas or stack needs a new value here.
    p.input_dim = 320;
    p.output_dim = 1024;
    p.conv_kernel = 15;
    p.conv_expansion = 2;
    p.context_size = 200;
    p.max_pos_emb = 512;
    p.self_cond_layer = 8;
    p.subsample_layers = {4};
    p.matrix_type = GGML_TYPE_F16;
    p.weight_scale = 0.03f;
    return p;
}

void build(GgufBuilder & b, const Plan & p) {
    const std::string E = "stt.granite5_ctc.encoder.", F = "stt.frontend.";
    std::vector<std::string> vocab = p.vocab;
    if (vocab.empty()) {
        // The blank goes first, at index 0, to match the default blank_id. Each later piece is
        // numbered by its own index, so an output_dim of 12 gives <blank> and then w1 to w11. An
        // output_dim below 2 still gives two pieces.
        vocab.push_back("<blank>");
        while (vocab.size() < std::max<uint32_t>(p.output_dim, 2)) vocab.push_back("\xE2\x96\x81w" + std::to_string(vocab.size()));
    }
    b.str("general.architecture", "granite_speech5_ctc")
        .str("tokenizer.ggml.model", "bpe")
        .strings("tokenizer.ggml.tokens", vocab)
        .u32(E + "n_layers", p.n_layers)
        .u32(E + "hidden", p.hidden)
        .u32(E + "n_heads", p.heads)
        .u32(E + "head_dim", p.head_dim)
        .u32(E + "intermediate", p.intermediate)
        .u32(E + "input_dim", p.input_dim)
        .u32(E + "output_dim", p.output_dim)
        .u32(E + "conv_kernel_size", p.conv_kernel)
        .u32(E + "conv_expansion", p.conv_expansion)
        .u32(E + "context_size", p.context_size)
        .u32(E + "max_pos_emb", p.max_pos_emb)
        .u32(E + "self_cond_layer", p.self_cond_layer)
        .u32("stt.granite5_ctc.blank_id", p.blank_id);
    write_plan_geometry(b, p, {.type = p.frontend_type, .rate_first = true});
    b.u32(F + "delta_win_length", p.delta_win)
        .u32(F + "stack_factor", p.stack)
        .str(F + "window", p.window)
        .str(F + "normalize", p.normalize)
        .f32(F + "dither", p.dither)
        .f32(F + "logmel_floor_db", p.logmel_floor_db)
        .boolean(F + "deltas", p.deltas);
    // These four keys depend on a non-empty value, so a Plan can leave one out but cannot write it
    // as an empty list or string.
    if (!p.subsample_layers.empty()) b.i32s(E + "subsample_layers", p.subsample_layers);
    if (!p.pad_mode.empty()) b.str(F + "pad_mode", p.pad_mode);
    if (!p.mel_norm.empty()) b.str(F + "mel_norm", p.mel_norm);
    if (!p.variant.empty()) b.str("stt.variant", p.variant);

    // Sizes below 1 (files that tests make to be refused) become 1 here.
    auto pos = [](uint32_t v) { return std::max<int64_t>(v, 1); };
    const int64_t H = pos(p.hidden), I = pos(p.intermediate), V = pos(p.output_dim), K = pos(p.conv_kernel);
    // The attention width A comes from heads and head_dim, not from hidden, so the two may differ;
    // in real_plan both are 1024. C is the widened channel count inside the convolution module,
    // 1024 * 2 = 2048 there.
    const int64_t C = H * pos(p.conv_expansion), A = pos(p.heads) * pos(p.head_dim), Dh = pos(p.head_dim);
    // One row for each relative offset from -max_pos_emb to +max_pos_emb, with 0 in the middle: 8
    // gives 17 and 512 gives 1025. The cast comes first so that the doubling is done in 64 bits.
    const int64_t rows = 2 * int64_t(p.max_pos_emb) + 1;
    // The last field marks the weights that follow matrix_type. ctc_bypass has the shape of
    // ctc_proj reversed, as it takes the V class scores back to the model width H.
    std::vector<ListedTensor> list = {
        {"enc.input_linear.weight", {pos(p.input_dim), H}, true}, {"enc.input_linear.bias", {H}, false},
        {"enc.ctc_proj.weight", {H, V}, true},                    {"enc.ctc_proj.bias", {V}, false},
        {"enc.ctc_bypass.weight", {V, H}, true},                  {"enc.ctc_bypass.bias", {H}, false},
    };
    for (uint32_t i = 0; i < p.n_layers; ++i) {
        const std::string pre = "enc.blocks." + std::to_string(i) + ".";
        // Keys and values share one matrix, hence 2 * A outputs, and neither it nor the query has
        // a bias. The pointwise convolutions are stored as plain two-dimensional matrices and are
        // flagged as such; the depthwise kernel is not, so it does not follow matrix_type. Batch
        // norm needs its running mean and variance besides weight and bias, each with one value
        // per channel of C.
        const std::vector<ListedTensor> block = {
            {pre + "norm_ff1.weight", {H}, false},           {pre + "norm_ff1.bias", {H}, false},
            {pre + "ff1.linear1.weight", {H, I}, true},      {pre + "ff1.linear1.bias", {I}, false},
            {pre + "ff1.linear2.weight", {I, H}, true},      {pre + "ff1.linear2.bias", {H}, false},
            {pre + "norm_attn.weight", {H}, false},          {pre + "norm_attn.bias", {H}, false},
            {pre + "attn.q.weight", {H, A}, true},           {pre + "attn.kv.weight", {H, 2 * A}, true},
            {pre + "attn.out.weight", {A, H}, true},         {pre + "attn.out.bias", {H}, false},
            {pre + "attn.rel_pos_emb.weight", {Dh, rows}, true},
            {pre + "norm_conv.weight", {H}, false},          {pre + "norm_conv.bias", {H}, false},
            {pre + "conv.pointwise1.weight", {H, 2 * C}, true}, {pre + "conv.pointwise1.bias", {2 * C}, false},
            {pre + "conv.depthwise.weight", {K, 1, C}, false},
            {pre + "conv.bn.weight", {C}, false},            {pre + "conv.bn.bias", {C}, false},
            {pre + "conv.bn.running_mean", {C}, false},      {pre + "conv.bn.running_var", {C}, false},
            {pre + "conv.pointwise2.weight", {C, H}, true},  {pre + "conv.pointwise2.bias", {H}, false},
            {pre + "norm_ff2.weight", {H}, false},           {pre + "norm_ff2.bias", {H}, false},
            {pre + "ff2.linear1.weight", {H, I}, true},      {pre + "ff2.linear1.bias", {I}, false},
            {pre + "ff2.linear2.weight", {I, H}, true},      {pre + "ff2.linear2.bias", {H}, false},
            {pre + "norm_out.weight", {H}, false},           {pre + "norm_out.bias", {H}, false},
        };
        list.insert(list.end(), block.begin(), block.end());
    }
    // One column per FFT bin: 512 / 2 + 1 = 257. The window has the length of win, 400 by default,
    // which is shorter than the FFT.
    list.push_back({"frontend.mel_filterbank", {int64_t(p.n_fft / 2 + 1), pos(p.mels)}, false});
    list.push_back({"frontend.window", {pos(p.win)}, false});

    // The periodic form is passed whatever p.window says, so changing that field changes the key
    // but not this argument.
    write_list(b, p, list, 29, HannWindow::periodic);
}

namespace {

// Neither plan needs adjusting between being made and being built, so the two functions are passed
// on directly.
MODELWRITER_PROFILE("granite5_ctc",
                    "Granite CTC recogniser (tiny; --real-size: the 470M class's dimensions)",
                    plan_or_real(build, real_plan));

}  // namespace

}  // namespace modelwriter::granite5_ctc
