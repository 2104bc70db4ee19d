// The gigaam family: front-end tables, the subsampling convolutions, the
// conformer blocks and the tensors of the chosen head.
#include <algorithm>

#include "profiles/gigaam_profile.h"
#include "profiles/mel_frontend.h"
#include "profiles/tensor_list.h"

namespace modelwriter::gigaam {

namespace {

// Builds a gigaam GGUF model from a Plan: metadata keys first, then one flat list of tensor names
// and shapes that goes to write_list. The head field picks the transducer or CTC variant in two
// separate branches of build, one for keys and one for tensors, and these must stay in step. Keys
// carry the Plan's sizes unchanged, while shapes use sizes raised to at least 1. Kind marks
// whether a tensor follows the matrix type, the convolution type or neither. The two profiles at
// the end start from a default Plan or from real_plan.
enum class Kind { plain, matrix, conv };

struct Tensor {
    std::string name;
    std::vector<int64_t> ne;
    Kind kind;
};

}  // namespace

Plan real_plan() {
    Plan p;
    p.n_layers = 16;
    p.d_model = 768;
    p.heads = 16;
    p.d_ff = 3072;
    p.conv_kernel = 5;
    p.subs_kernel = 5;
    p.classes = 1025;
    p.pred_hidden = 320;
    p.joint_hidden = 320;
    p.mels = 64;
    p.matrix_type = GGML_TYPE_F16;
    p.conv_type = GGML_TYPE_F16;
    p.weight_scale = 0.03f;
    // Random weights would put a token on most frames (up to ten each); a
    // blank favoured by its bias gives a token rate closer to speech.
    p.values["joint.out.bias"] = std::vector<float>(p.classes, 0.0f);
    // The blank is the last class, so back() is index 1024 of 1025. The vector is sized from
    // p.classes, which therefore has to be set before it.
    p.values["joint.out.bias"].back() = 0.55f;
    return p;
}

// The vocabulary is settled first, then come the keys and last the tensors. A change to a size
// needs care in both halves, because a key and the matching shape are written from the same Plan
// field in different places.
void build(GgufBuilder & b, const Plan & p) {
    const std::string G = "stt.gigaam.", F = "stt.frontend.";
    const bool ctc = p.head == "ctc";
    std::vector<std::string> vocab = p.vocab;
    // A vocabulary given by the caller is written as it is, even if its length differs from
    // p.classes. The generated one has a piece per class with the blank last: 10 classes give t0
    // to t8 and then <blk>. With 0 or 1 classes it still holds two pieces, t0 and <blk>.
    if (vocab.empty()) {
        const uint32_t n = std::max<uint32_t>(p.classes, 2);
        for (uint32_t i = 0; i + 1 < n; ++i) vocab.push_back("\xE2\x96\x81t" + std::to_string(i));
        vocab.push_back("<blk>");
    }
    b.str("general.architecture", "gigaam")
        .str("tokenizer.ggml.model", "unigram")
        .strings("tokenizer.ggml.tokens", vocab)
        .str(G + "head_kind", p.head)
        .u32(G + "encoder.n_layers", p.n_layers)
        .u32(G + "encoder.d_model", p.d_model)
        .u32(G + "encoder.n_heads", p.heads)
        .u32(G + "encoder.d_ff", p.d_ff)
        .u32(G + "encoder.conv_kernel", p.conv_kernel)
        .u32(G + "encoder.subsampling_factor", p.subsampling_factor)
        .u32(G + "encoder.subs_kernel_size", p.subs_kernel)
        .u32(G + "encoder.pos_emb_max_len", p.pos_emb_max_len)
        .u32(G + "encoder.feat_in", p.mels)
        .str(G + "encoder.self_attention_model", p.attention)
        .str(G + "encoder.conv_norm_type", p.conv_norm);
    // Only the exact string "ctc" selects the CTC keys. Any other head value is written to
    // head_kind as given and gets the transducer keys here and the transducer tensors below.
    if (ctc) {
        b.u32(G + "head.feat_in", p.d_model).u32(G + "head.num_classes", p.classes);
    } else {
        b.u32(G + "predictor.hidden", p.pred_hidden)
            .u32(G + "predictor.n_layers", p.pred_layers)
            .u32(G + "predictor.vocab", p.classes)
            .u32(G + "joint.hidden", p.joint_hidden)
            .u32(G + "joint.num_classes", p.classes)
            .str(G + "joint.activation", p.joint_activation);
    }
    write_plan_geometry(b, p, {.type = p.frontend_type, .window = p.window, .normalize = p.normalize});
    // f_max is half the sample rate, 8000 for 16000. The cast comes before the division so that an
    // odd rate keeps its half.
    b.f32(F + "dither", 0.0f)
        .f32(F + "pre_emphasis", 0.0f)
        .f32(F + "f_min", 0.0f)
        .f32(F + "f_max", static_cast<float>(p.sample_rate) / 2)
        .str(F + "mel_norm", p.mel_norm)
        .f32(F + "log_clamp_min", 1e-9f)
        .f32(F + "log_clamp_max", 1e9f);
    // The flag decides whether the key is present, not what it says: the value written is false in
    // either case.
    if (p.write_center) b.boolean(F + "center", false);
    if (!p.variant.empty()) b.str("stt.variant", p.variant);

    // Sizes below 1 (files that tests make to be refused) become 1 here.
    auto pos = [](uint32_t v) { return std::max<int64_t>(v, 1); };
    // These are 64-bit values for shapes only. With d_model 0 the key above says 0 while D is 1,
    // so the tensors still have valid shapes and the bad key is what a reader meets.
    const int64_t D = pos(p.d_model), Ff = pos(p.d_ff), K = pos(p.conv_kernel), S = pos(p.subs_kernel);
    const int64_t M = pos(p.mels), V = pos(p.classes), H = pos(p.pred_hidden), J = pos(p.joint_hidden);
    // Shapes are in ggml order, with the fastest-varying dimension first: a linear weight is
    // {inputs, outputs} and a 1-D convolution is {kernel, input channels, output channels}. A bias
    // has the length of the outputs. The filterbank has one column per FFT bin, 320 / 2 + 1 = 161,
    // and that sum cannot be 0, so it needs no pos().
    std::vector<Tensor> list = {
        {"frontend.mel_filterbank", {int64_t(p.n_fft / 2 + 1), M}, Kind::plain},
        {"frontend.window", {pos(p.win)}, Kind::plain},
        {"enc.pre_encode.conv.0.weight", {S, M, D}, Kind::conv},
        {"enc.pre_encode.conv.0.bias", {D}, Kind::plain},
        {"enc.pre_encode.conv.2.weight", {S, D, D}, Kind::conv},
        {"enc.pre_encode.conv.2.bias", {D}, Kind::plain},
    };
    for (uint32_t i = 0; i < p.n_layers; ++i) {
        const std::string e = "enc.blocks." + std::to_string(i) + ".";
        // pointwise1 produces 2 * D channels while the depthwise step takes D, as a Conformer's
        // gated linear unit halves them in between. The depthwise weight has 1 as its middle size
        // because each channel is filtered on its own. The heads count changes no shape here,
        // since q, k and v are all D by D.
        const std::vector<Tensor> block = {
            {e + "norm_ff1.weight", {D}, Kind::plain},          {e + "norm_ff1.bias", {D}, Kind::plain},
            {e + "ff1.linear1.weight", {D, Ff}, Kind::matrix},   {e + "ff1.linear1.bias", {Ff}, Kind::plain},
            {e + "ff1.linear2.weight", {Ff, D}, Kind::matrix},   {e + "ff1.linear2.bias", {D}, Kind::plain},
            {e + "norm_conv.weight", {D}, Kind::plain},         {e + "norm_conv.bias", {D}, Kind::plain},
            {e + "conv.pointwise1.weight", {1, D, 2 * D}, Kind::conv},
            {e + "conv.pointwise1.bias", {2 * D}, Kind::plain},
            {e + "conv.depthwise.weight", {K, 1, D}, Kind::conv}, {e + "conv.depthwise.bias", {D}, Kind::plain},
            {e + "conv.ln.weight", {D}, Kind::plain},           {e + "conv.ln.bias", {D}, Kind::plain},
            {e + "conv.pointwise2.weight", {1, D, D}, Kind::conv}, {e + "conv.pointwise2.bias", {D}, Kind::plain},
            {e + "norm_attn.weight", {D}, Kind::plain},         {e + "norm_attn.bias", {D}, Kind::plain},
            {e + "attn.linear_q.weight", {D, D}, Kind::matrix},  {e + "attn.linear_q.bias", {D}, Kind::plain},
            {e + "attn.linear_k.weight", {D, D}, Kind::matrix},  {e + "attn.linear_k.bias", {D}, Kind::plain},
            {e + "attn.linear_v.weight", {D, D}, Kind::matrix},  {e + "attn.linear_v.bias", {D}, Kind::plain},
            {e + "attn.linear_out.weight", {D, D}, Kind::matrix}, {e + "attn.linear_out.bias", {D}, Kind::plain},
            {e + "norm_ff2.weight", {D}, Kind::plain},          {e + "norm_ff2.bias", {D}, Kind::plain},
            {e + "ff2.linear1.weight", {D, Ff}, Kind::matrix},   {e + "ff2.linear1.bias", {Ff}, Kind::plain},
            {e + "ff2.linear2.weight", {Ff, D}, Kind::matrix},   {e + "ff2.linear2.bias", {D}, Kind::plain},
            {e + "norm_out.weight", {D}, Kind::plain},          {e + "norm_out.bias", {D}, Kind::plain},
        };
        list.insert(list.end(), block.begin(), block.end());
    }
    if (ctc) {
        // The CTC head is stored as a convolution of kernel size 1 from D to V, so it takes the
        // convolution type and not the matrix type.
        list.push_back({"head.ctc.weight", {1, D, V}, Kind::conv});
        list.push_back({"head.ctc.bias", {V}, Kind::plain});
    } else {
        list.push_back({"pred.embed.weight", {H, V}, Kind::matrix});
        // Each layer stacks the four LSTM gates in one matrix, hence 4 * H outputs: 48 for a
        // hidden size of 12. Wx takes H inputs in the first layer too, because the embedding above
        // is H wide.
        for (uint32_t l = 0; l < p.pred_layers; ++l) {
            const std::string e = "pred.lstm." + std::to_string(l) + ".";
            list.push_back({e + "Wx", {H, 4 * H}, Kind::matrix});
            list.push_back({e + "Wh", {H, 4 * H}, Kind::matrix});
            list.push_back({e + "bias", {4 * H}, Kind::plain});
        }
        // The encoder (D) and predictor (H) outputs are both projected to J, so that they can be
        // combined before joint.out maps them to the V classes.
        const std::vector<Tensor> joint = {
            {"joint.enc.weight", {D, J}, Kind::matrix},  {"joint.enc.bias", {J}, Kind::plain},
            {"joint.pred.weight", {H, J}, Kind::matrix}, {"joint.pred.bias", {J}, Kind::plain},
            {"joint.out.weight", {J, V}, Kind::matrix},  {"joint.out.bias", {V}, Kind::plain},
        };
        list.insert(list.end(), joint.begin(), joint.end());
    }

    std::vector<ListedTensor> listed;
    // Splits Kind into the two flags of ListedTensor, matrix then conv. A plain tensor sets
    // neither, so norms, biases and front-end tables do not follow the Plan's weight types.
    for (const Tensor & t : list) listed.push_back({t.name, t.ne, t.kind == Kind::matrix, t.kind == Kind::conv});
    write_list(b, p, listed, 31, HannWindow::periodic);
}

namespace {

MODELWRITER_PROFILE("gigaam", "Gigaam RNN-T recogniser (tiny; --real-size: the published geometry)",
                    [](GgufBuilder & b, const ProfileOptions & o) {
                        // This has to come before build, which adds the tensors.
                        if (o.real_size) b.keep_values(false);  // weights are streamed, not kept twice
                        build(b, o.real_size ? real_plan() : Plan{});
                    });

MODELWRITER_PROFILE("gigaam_ctc", "Gigaam CTC recogniser (tiny; --real-size: the published geometry)",
                    [](GgufBuilder & b, const ProfileOptions & o) {
                        if (o.real_size) b.keep_values(false);
                        Plan p = o.real_size ? real_plan() : Plan{};
                        p.head = "ctc";
                        // The CTC real size has its own class count, 34 in place of 1025. It is
                        // set before the bias so that the vector has the length of head.ctc.bias,
                        // and the raised entry is the blank at index 33. The tiny file keeps the
                        // Plan's default classes.
                        if (o.real_size) {
                            p.classes = 34;
                            p.values["head.ctc.bias"] = std::vector<float>(p.classes, 0.0f);
                            p.values["head.ctc.bias"].back() = 0.55f;
                        }
                        build(b, p);
                    });

}  // namespace

}  // namespace modelwriter::gigaam
