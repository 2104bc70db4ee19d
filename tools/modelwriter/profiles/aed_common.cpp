/*
 * Turns one Plan into the keys and tensors that the cohere and canary files have in common. Key
 * writers go straight to the GgufBuilder, while each tensor ends in Writer::put, which picks its
 * type and passes it on with the plan, so that the plan's choices can replace the defaults. Both
 * sides read the same Plan, which keeps the geometry keys in step with the tensor shapes. A Writer
 * holds one random generator for its vectors, so the order of calls decides their values. The plan
 * has to be complete, vocabulary included, before anything is written from it.
 */
#include "profiles/aed_common.h"

#include <cmath>
#include <cstdio>

#include "profiles/chosen_tensor.h"
#include "profiles/conformer_tensors.h"
#include "profiles/mel_frontend.h"

namespace modelwriter::aed {

// Passes no values, so the builder draws the weight uniformly within plus or minus `scale`. With
// fan-in scaling, a fan-in of 1024 gives 1 / sqrt(1024), about 0.031, instead of 0.3.
void Writer::weight(const std::string & name, Kind kind, std::vector<int64_t> ne, int64_t fan_in) {
    const float scale = p_.fan_in_scale ? fan_in_scale(fan_in) : 0.3f;
    put(name, kind, std::move(ne), {}, scale);
}

// The values are drawn before put() consults the plan, so choosing or skipping one vector leaves
// the later ones unchanged. The scale of 0 has no effect because values are given.
void Writer::vec(const std::string & name, int64_t n, float lo, float hi) {
    put(name, Kind::Vec, {n}, uniform_values(rng_, n, lo, hi), 0.0f);
}

void Writer::norm(const std::string & prefix, int64_t n) {
    vec(prefix + ".weight", n, 0.9f, 1.1f);
    vec(prefix + ".bias", n, -0.1f, 0.1f);
}

void Writer::linear(const std::string & prefix, int64_t in, int64_t out) {
    weight(prefix + ".weight", Kind::Any, {in, out}, in);
    vec(prefix + ".bias", out, -0.1f, 0.1f);
}

// ne[0] is the fastest dimension, so the table {H, vocab} holds one row of H values per token.
// Positions are Kind::Vec and stay F32 when the matrices are quantized, unless types_of says
// otherwise.
void write_decoder_embedding(Writer & w, const Plan & p, int64_t vocab) {
    const int64_t H = p.dec_width;
    w.weight("dec.embed.token.weight", Kind::Any, {H, vocab}, H);
    w.put("dec.embed.pos_enc", Kind::Vec, {H, p.dec_positions}, {}, 0.1f);
    w.norm("dec.embed.norm", H);
}

// `prefix` has to end in a dot, since the part names are appended as they are. Both attentions use
// square projections, so the encoder output must already have the decoder's width here.
void write_decoder_layer(Writer & w, const std::string & prefix, const DecoderLayerNames & names, int64_t width,
                         int64_t ff) {
    for (const char * norm : names.norms) w.norm(prefix + norm, width);
    for (const char * att : {"self_attn", "cross_attn"}) {
        for (const char * m : names.projections) w.linear(prefix + att + "." + m, width, width);
    }
    w.linear(prefix + names.ff_in, width, ff);
    w.linear(prefix + names.ff_out, ff, width);
}

// Kind decides the default type. Convolution kernels need their own one: their ne[0] is 1, 3 or 9,
// and a block type such as Q8_0 needs rows in multiples of 32.
void Writer::put(const std::string & name, Kind kind, std::vector<int64_t> ne, std::vector<float> values, float scale) {
    put_chosen(b_, p_, p_.types_of,
               {.name = name,
                .type = kind == Kind::Any ? p_.matrix_type : kind == Kind::Half ? p_.conv_type : GGML_TYPE_F32,
                .ne = std::move(ne),
                .values = std::move(values),
                .scale = scale});
}

void write_encoder_keys(GgufBuilder & b, const std::string & prefix, const Plan & p) {
    write_conformer_keys(b, prefix,
                         {.layers = p.enc_layers,
                          .d = p.d_model,
                          .heads = p.enc_heads,
                          .ff = p.enc_ff,
                          .kernel = p.conv_kernel,
                          .channels = p.sub_channels,
                          .subsampling = p.subsampling,
                          .pos_emb_max_len = p.pos_emb_max_len},
                         {.use_bias = true});
}

void write_encoder(Writer & w, const Plan & p) {
    const int64_t C = p.sub_channels, D = p.d_model, H = p.enc_heads, F = p.enc_ff, K = p.conv_kernel;
    // Mel bands left after subsampling: 128 / 8 = 16. With 4 channels the flattened input of "out"
    // is then 4 * 16 = 64. A subsampling of 0 gives 0 here rather than a division by zero.
    const int64_t freq = p.subsampling > 0 ? p.num_mels / p.subsampling : 0;
    const std::string pre = "enc.pre_encode.";
    // The 3x3 kernels have one input channel, hence a fan-in of 9 whatever C is. The 1x1 kernels
    // mix all C channels, so theirs is C.
    w.weight(pre + "conv.0.weight", Kind::Half, {3, 3, 1, C}, 9);
    w.vec(pre + "conv.0.bias", C, -0.1f, 0.1f);
    w.weight(pre + "conv.2.weight", Kind::Half, {3, 3, 1, C}, 9);
    w.vec(pre + "conv.2.bias", C, -0.1f, 0.1f);
    w.weight(pre + "conv.3.weight", Kind::Half, {1, 1, C, C}, C);
    w.vec(pre + "conv.3.bias", C, -0.1f, 0.1f);
    w.weight(pre + "conv.5.weight", Kind::Half, {3, 3, 1, C}, 9);
    w.vec(pre + "conv.5.bias", C, -0.1f, 0.1f);
    w.weight(pre + "conv.6.weight", Kind::Half, {1, 1, C, C}, C);
    w.vec(pre + "conv.6.bias", C, -0.1f, 0.1f);
    w.weight(pre + "out.weight", Kind::Any, {C * freq, D}, C * freq);
    w.vec(pre + "out.bias", D, -0.1f, 0.1f);
    for (int32_t n = 0; n < p.enc_layers; ++n) {
        const std::string b = "enc.blocks." + std::to_string(n) + ".";
        for (const char * norm : {"norm_ff1", "norm_attn", "norm_conv", "norm_ff2", "norm_out"}) {
            w.vec(b + norm + ".weight", D, 0.9f, 1.1f);
            w.vec(b + norm + ".bias", D, -0.1f, 0.1f);
        }
        for (const char * ff : {"ff1", "ff2"}) {
            w.weight(b + ff + ".linear1.weight", Kind::Any, {D, F}, D);
            w.vec(b + ff + ".linear1.bias", F, -0.1f, 0.1f);
            w.weight(b + ff + ".linear2.weight", Kind::Any, {F, D}, F);
            w.vec(b + ff + ".linear2.bias", D, -0.1f, 0.1f);
        }
        for (const char * a : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
            w.weight(b + "attn." + a + ".weight", Kind::Any, {D, D}, D);
            w.vec(b + "attn." + a + ".bias", D, -0.1f, 0.1f);
        }
        // The projection of the positions is the one attention matrix without a bias.
        w.weight(b + "attn.linear_pos.weight", Kind::Any, {D, D}, D);
        // One row of D / H values per head, 16 / 2 = 8 at the default sizes. The division
        // truncates, so D has to be a multiple of H.
        w.put(b + "attn.pos_bias_u", Kind::Vec, {D / H, H}, {}, 0.1f);
        w.put(b + "attn.pos_bias_v", Kind::Vec, {D / H, H}, {}, 0.1f);
        // Twice the width comes out because a gated linear unit halves it again before the
        // depthwise step, which has D channels.
        w.weight(b + "conv.pointwise1.weight", Kind::Half, {1, D, 2 * D}, D);
        w.vec(b + "conv.pointwise1.bias", 2 * D, -0.1f, 0.1f);
        w.weight(b + "conv.depthwise.weight", Kind::Half, {K, 1, D}, K);
        w.vec(b + "conv.depthwise.bias", D, -0.1f, 0.1f);
        w.weight(b + "conv.pointwise2.weight", Kind::Half, {1, D, D}, D);
        w.vec(b + "conv.pointwise2.bias", D, -0.1f, 0.1f);
        w.vec(b + "conv.bn.weight", D, 0.9f, 1.1f);
        w.vec(b + "conv.bn.bias", D, -0.1f, 0.1f);
        w.vec(b + "conv.bn.running_mean", D, -0.1f, 0.1f);
        // A variance must be positive, so the range stays well above 0.
        w.vec(b + "conv.bn.running_var", D, 0.5f, 1.5f);
    }
}

void write_frontend_keys(GgufBuilder & b, const Plan & p) {
    write_mel_frontend_keys(b, {.mels = static_cast<uint32_t>(p.num_mels),
                                .n_fft = 512,
                                .window = "hann",
                                .normalize = "per_feature",
                                .pre_emphasis = 0.97f});
}

// `types` runs parallel to `pieces`, one entry per piece. A negative begin or end id leaves its
// key out, whereas the unknown id is fixed at 0, so the first piece has to be the unknown one.
void write_vocabulary(GgufBuilder & b, const Plan & p) {
    b.str("tokenizer.ggml.model", "unigram").strings("tokenizer.ggml.tokens", p.pieces).i32s("tokenizer.ggml.token_type",
                                                                                            p.types);
    if (p.bos_id >= 0) b.u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(p.bos_id));
    if (p.eos_id >= 0) b.u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(p.eos_id));
    b.u32("tokenizer.ggml.unknown_token_id", 0);
}

void pad_vocabulary(Plan & p, int32_t size) {
    // Numbering starts at the current size, so existing pieces keep their ids and a vocabulary
    // that is already large enough is left alone. After 20 pieces come "w20", "w21" and then
    // "▁w22", as 22 % 3 is 1.
    for (int32_t i = static_cast<int32_t>(p.pieces.size()); i < size; ++i) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%sw%d", i % 3 == 1 ? kMark.c_str() : "", i);
        p.pieces.emplace_back(buf);
        p.types.push_back(1);
    }
}

// Mel bands, subsampling and the encoder's position limit keep the Plan's values; with the
// defaults, "out" takes 256 * 16 = 4096 inputs.
void real_size_geometry(Plan & p, int32_t enc_layers, int32_t d_model, int32_t enc_ff, ggml_type matrix_type) {
    p.enc_layers = enc_layers;
    p.d_model = d_model;
    p.enc_heads = 8;
    p.enc_ff = enc_ff;
    p.conv_kernel = 9;
    p.sub_channels = 256;
    p.dec_layers = 8;
    p.dec_width = 1024;
    p.dec_heads = 8;
    p.dec_ff = 4096;
    p.dec_positions = 1024;
    p.matrix_type = matrix_type;
    p.conv_type = GGML_TYPE_F16;
    p.fan_in_scale = true;
}

// Expects at most 16,384 pieces beforehand, or the bias would be shorter than the vocabulary, and
// `end` within that range. Being stored in p.values, the bias takes precedence over the one a
// family passes to put().
void pad_real_vocabulary(Plan & p, const std::string & head_bias, int32_t end) {
    pad_vocabulary(p, 16384);
    std::vector<float> bias(16384, 0.0f);
    bias[static_cast<size_t>(end)] = -30.0f;
    p.values[head_bias] = bias;
}

}  // namespace modelwriter::aed
