// The moonshine family: raw-waveform convolution stem, transformer encoder
// and a decoder with self- and cross-attention and a tied output head.
#include "profiles/moonshine.h"

#include <map>
#include <string>

#include "profiles/moonshine_decoder.h"
#include "profiles/random_tensors.h"

namespace modelwriter {

namespace {

// Both keys() and tensors() read their sizes from one Geometry, which keeps the metadata in step
// with the tensor shapes. matrix is the type of the dense weights and the embedding, kernel that
// of the convolution weights.
struct Geometry {
    uint32_t d, heads, enc_layers, dec_layers, enc_ffn, dec_ffn, vocab, max_positions;
    uint32_t c1;
    uint32_t k[3], s[3];
    ggml_type matrix, kernel;
};

void keys(GgufBuilder & b, const Geometry & g, const std::vector<std::string> & pieces) {
    const std::string p = "stt.moonshine.";
    b.str("general.architecture", "moonshine")
        .str("stt.variant", "tiny")
        .strings("general.languages", {"en"})
        .u32(p + "encoder.n_layers", g.enc_layers)
        .u32(p + "encoder.d_model", g.d)
        .u32(p + "encoder.n_heads", g.heads)
        .u32(p + "encoder.ffn_dim", g.enc_ffn)
        .str(p + "encoder.activation", "gelu");
    // The padding id is 2, the same as the end token's id that write_decoder_keys writes. No
    // head_dim is given.
    moonshine_decoder::write_decoder_keys(b, p,
                                          {.layers = g.dec_layers,
                                           .d = g.d,
                                           .heads = g.heads,
                                           .ffn = g.dec_ffn,
                                           .vocab = g.vocab,
                                           .max_positions = g.max_positions,
                                           .pad = 2});
    // Each list has one entry per stem convolution, and channels are output counts. The product of
    // the strides is the number of samples per encoder frame: 2 * 2 * 2 = 8 for the tiny files, 64
    // * 3 * 2 = 384 (24 ms at 16 kHz) for the real size.
    b.f32(p + "partial_rotary_factor", 0.9f)
        .f32(p + "rope_theta", 10000.0f)
        .i32s(p + "conv_stem.channels", {int32_t(g.d), int32_t(g.c1), int32_t(g.d)})
        .i32s(p + "conv_stem.kernel_sizes", {int32_t(g.k[0]), int32_t(g.k[1]), int32_t(g.k[2])})
        .i32s(p + "conv_stem.strides", {int32_t(g.s[0]), int32_t(g.s[1]), int32_t(g.s[2])});
    moonshine_decoder::write_raw_frontend_and_vocabulary(b, pieces);
}

// Every tensor; `dec` supplies decoder values by name (empty: random).
void tensors(GgufBuilder & b, const Geometry & g, const moonshine_decoder::GivenValues & dec) {
    const int64_t d = g.d;
    const int64_t fe = g.enc_ffn;
    const int64_t fd = g.dec_ffn;
    // Every tensor written through t is looked up in dec by name, encoder tensors included. Those
    // written through ones are not, so a given value cannot replace a norm weight.
    auto t = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, float scale = 0.1f) {
        moonshine_decoder::given_or_random(b, dec, name, type, std::move(ne), scale);
    };
    auto ones = [&](const std::string & name, int64_t n) { write_ones(b, name, n); };

    // The stem reads one waveform channel and goes through d and c1 back to d. This first
    // convolution has no bias tensor, unlike the next two.
    t("enc.conv.0.weight", g.kernel, {g.k[0], 1, d});
    t("enc.conv.1.weight", g.kernel, {g.k[1], d, g.c1});
    t("enc.conv.1.bias", GGML_TYPE_F32, {g.c1});
    t("enc.conv.2.weight", g.kernel, {g.k[2], g.c1, d});
    t("enc.conv.2.bias", GGML_TYPE_F32, {d});
    ones("enc.conv.norm.weight", d);
    t("enc.conv.norm.bias", GGML_TYPE_F32, {d});
    ones("enc.final_norm.weight", d);
    for (uint32_t l = 0; l < g.enc_layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        ones(p + "norm_attn.weight", d);
        for (const char * m : {"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.out.weight"}) {
            t(p + m, g.matrix, {d, d});
        }
        ones(p + "norm_ffn.weight", d);
        // The encoder's feed-forward is plain: fc2 takes all fe outputs of fc1. The decoder's fc1
        // is twice as wide as the input of its fc2.
        t(p + "ffn.fc1.weight", g.matrix, {d, fe});
        t(p + "ffn.fc1.bias", GGML_TYPE_F32, {fe});
        t(p + "ffn.fc2.weight", g.matrix, {fe, d});
        t(p + "ffn.fc2.bias", GGML_TYPE_F32, {d});
    }
    // A wide embedding spreads the tied head's logits, so that random models
    // decode varied tokens with clear margins.
    t("dec.token_embd.weight", g.matrix, {d, g.vocab}, 1.0f);
    ones("dec.final_norm.weight", d);
    // fd is the width after gating; write_blocks doubles it for fc1 itself.
    moonshine_decoder::write_blocks(t, ones, g.dec_layers, d, fd, g.matrix);
}

}  // namespace

void build_moonshine_tiny(GgufBuilder & b, const MoonshineTiny & spec) {
    Geometry g{};
    g.d = spec.d;
    g.heads = spec.heads;
    g.enc_layers = spec.enc_layers;
    g.dec_layers = spec.dec_layers;
    g.enc_ffn = 2 * spec.d;
    // A chain relies on this width. chain_values uses rows up to d - 1 of the feed-forward block
    // and drops a pair whose row does not fit, so a dec_ffn below d would lose links.
    g.dec_ffn = spec.d;
    g.vocab = k_moonshine_tiny_vocab;
    g.max_positions = spec.max_positions;
    g.c1 = spec.d / 2;
    g.k[0] = 5, g.k[1] = 3, g.k[2] = 3;
    g.s[0] = 2, g.s[1] = 2, g.s[2] = 2;
    g.matrix = spec.matrix_type;
    // Q8_0 packs rows in blocks of 32 values, and a kernel's row is only 3 or 5 long, so any
    // matrix type other than F16 leaves the kernels in F32.
    g.kernel = spec.matrix_type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    keys(b, g, moonshine_decoder::pieces(g.vocab));
    if (spec.pad_head_to) b.u32("stt.moonshine.pad_head_dim_to_multiple_of", spec.pad_head_to);
    // An empty chain passes no values, and the decoder stays random. Otherwise the embedding, the
    // attention outputs and the feed-forward tensors are replaced, while the encoder and the q, k
    // and v matrices stay random.
    tensors(b, g,
            spec.chain.empty() ? std::map<std::string, std::vector<float>>{}
                               : moonshine_decoder::chain_values(g.d, g.dec_ffn, g.vocab, g.dec_layers, spec.chain));
}

void build_moonshine_real_size(GgufBuilder & b, uint64_t seed) {
    (void)seed;
    Geometry g{};
    // Rows of 288 and 1152 values are 9 and 36 whole Q8_0 blocks; a new width has to remain a
    // multiple of 32.
    g.d = 288, g.heads = 8, g.enc_layers = 6, g.dec_layers = 6, g.enc_ffn = 1152, g.dec_ffn = 1152;
    g.vocab = 32768, g.max_positions = 256, g.c1 = 576;
    g.k[0] = 127, g.k[1] = 7, g.k[2] = 3;
    g.s[0] = 64, g.s[1] = 3, g.s[2] = 2;
    g.matrix = GGML_TYPE_Q8_0;
    g.kernel = GGML_TYPE_F32;
    keys(b, g, moonshine_decoder::pieces(g.vocab));
    tensors(b, g, {});
}

MODELWRITER_PROFILE("moonshine", "raw-waveform encoder-decoder (random weights; real_size: the tiny English geometry)",
                    [](GgufBuilder & b, const ProfileOptions & o) {
                        if (o.real_size) {
                            build_moonshine_real_size(b, o.seed);
                        } else {
                            // The default spec has no chain, so this file has a random decoder.
                            build_moonshine_tiny(b, MoonshineTiny{});
                        }
                    });

}  // namespace modelwriter
