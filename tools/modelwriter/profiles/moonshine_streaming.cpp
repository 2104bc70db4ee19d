// The moonshine_streaming family: raw-waveform frame embedder, strided causal
// convolutions, sliding-window encoder, adapter and a decoder with self- and
// cross-attention, a gated feed-forward and its own output head.
#include "profiles/moonshine_streaming.h"

#include <map>
#include <string>

#include "profiles/moonshine_decoder.h"
#include "profiles/random_tensors.h"
#include "profiles/tiny_or_real.h"

namespace modelwriter {

namespace {

// Sizes and types that keys and tensors both read, so that the written keys match the tensor
// shapes. No field has a default, so a builder has to set each one before calling either of them.
struct Geometry {
    uint32_t L, E, enc_heads, enc_head_dim, enc_ffn;
    // Two entries per encoder layer, so the layer count is half the length: {3, 2, 2, 1} means two
    // layers.
    std::vector<int32_t> windows;
    uint32_t D, dec_heads, dec_layers, dec_ffn, vocab, max_positions;
    bool adapter_proj;
    ggml_type matrix, conv;
};

void keys(GgufBuilder & b, const Geometry & g) {
    const std::string p = "stt.moonshine_streaming.";
    const uint32_t enc_layers = static_cast<uint32_t>(g.windows.size() / 2);
    // frame_ms follows from the 16 kHz rate: L samples last L / 16 ms, so 80 gives 5 ms and 8
    // gives 0.5 ms.
    b.str("general.architecture", "moonshine_streaming")
        .strings("general.languages", {"en"})
        .u32(p + "encoder.n_layers", enc_layers)
        .u32(p + "encoder.d_model", g.E)
        .u32(p + "encoder.n_heads", g.enc_heads)
        .u32(p + "encoder.head_dim", g.enc_head_dim)
        .u32(p + "encoder.ffn_dim", g.enc_ffn)
        .str(p + "encoder.activation", "gelu")
        .f32(p + "encoder.frame_ms", static_cast<float>(g.L) / 16.0f)
        .u32(p + "encoder.frame_len", g.L)
        .i32s(p + "encoder.sliding_windows", g.windows);
    // The head width is a whole division, so D has to be a multiple of dec_heads: 32 / 2 = 16 in
    // the default tiny file, 512 / 8 = 64 in the small one.
    moonshine_decoder::write_decoder_keys(b, p,
                                          {.layers = g.dec_layers,
                                           .d = g.D,
                                           .heads = g.dec_heads,
                                           .head_dim = g.D / g.dec_heads,
                                           .ffn = g.dec_ffn,
                                           .vocab = g.vocab,
                                           .max_positions = g.max_positions,
                                           .pad = 0});
    moonshine_decoder::write_raw_frontend_and_vocabulary(b, moonshine_decoder::pieces(g.vocab));
    // The key appears only when true. The same flag decides on adapter.proj.weight in tensors, so
    // the two have to stay together.
    if (g.adapter_proj) b.boolean(p + "adapter_has_proj", true);
}

// Every tensor; `given` supplies values by name (others are random).
void tensors(GgufBuilder & b, const Geometry & g, const moonshine_decoder::GivenValues & given) {
    // A is the total width of the attention heads and need not equal E: q, k and v map E to A, and
    // the output projection maps A back to E.
    const int64_t E = g.E, D = g.D, A = int64_t(g.enc_heads) * g.enc_head_dim;
    const int64_t Fe = g.enc_ffn, Fd = g.dec_ffn;
    // Each tensor made through t looks in `given` first, including the decoder blocks, because
    // write_blocks receives this same function.
    auto t = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, float scale) {
        moonshine_decoder::given_or_random(b, given, name, type, std::move(ne), scale);
    };
    auto ones = [&](const std::string & name, int64_t n) { write_ones(b, name, n); };

    // A fixed single value, the same in each file, whatever `given` holds.
    b.tensor("enc.embedder.comp.log_k", GGML_TYPE_F32, {1}, {0.5f});
    // Rows of L samples: a quantised type needs whole blocks, else F16.
    const int64_t block = ggml_blck_size(g.matrix);
    // Q8_0 packs 32 values per block, so L = 80 leaves 16 over and the weight falls back to F16.
    // F32 has a block size of 1 and passes for any L.
    t("enc.embedder.linear.weight", g.L % block == 0 ? g.matrix : GGML_TYPE_F16, {g.L, E}, 0.5f);
    // Kernel 5, from E to 2E channels; the second convolution goes back to E, the width the
    // encoder blocks expect.
    t("enc.embedder.conv1.weight", g.conv, {5, E, 2 * E}, 0.1f);
    t("enc.embedder.conv1.bias", GGML_TYPE_F32, {2 * E}, 0.1f);
    t("enc.embedder.conv2.weight", g.conv, {5, 2 * E, E}, 0.1f);
    t("enc.embedder.conv2.bias", GGML_TYPE_F32, {E}, 0.1f);
    ones("enc.final_norm.weight", E);
    for (size_t l = 0; l < g.windows.size() / 2; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        ones(p + "norm_attn.weight", E);
        for (const char * m : {"attn.q.weight", "attn.k.weight", "attn.v.weight"}) t(p + m, g.matrix, {E, A}, 0.3f);
        t(p + "attn.out.weight", g.matrix, {A, E}, 0.3f);
        ones(p + "norm_ffn.weight", E);
        t(p + "ffn.fc1.weight", g.matrix, {E, Fe}, 0.2f);
        t(p + "ffn.fc1.bias", GGML_TYPE_F32, {Fe}, 0.1f);
        t(p + "ffn.fc2.weight", g.matrix, {Fe, E}, 0.2f);
        t(p + "ffn.fc2.bias", GGML_TYPE_F32, {E}, 0.1f);
    }
    // One row of width E per position; the decoder keys announce the same max_positions.
    t("adapter.pos_emb.weight", g.matrix, {E, g.max_positions}, 0.1f);
    // Turns encoder width E into decoder width D; without it the encoder output has to be D wide
    // already.
    if (g.adapter_proj) t("adapter.proj.weight", g.matrix, {E, D}, 0.3f);
    // A wide embedding and head spread the logits, so that random models
    // decode varied tokens with clear margins.
    t("dec.token_embd.weight", g.matrix, {D, g.vocab}, 1.0f);
    ones("dec.final_norm.weight", D);
    t("dec.lm_head.weight", g.matrix, {D, g.vocab}, 1.0f);
    moonshine_decoder::write_blocks(t, ones, g.dec_layers, D, Fd, g.matrix);
}

// The chain values of the shared decoder; the own head takes the same rows
// as the embedding.
std::map<std::string, std::vector<float>> chain_values(const Geometry & g, const std::vector<int32_t> & chain) {
    auto v = moonshine_decoder::chain_values(g.D, g.dec_ffn, g.vocab, g.dec_layers, chain);
    // The head scores a token by the product of its row with the final state. An embedding row
    // gives 2 with itself (+1 and -1 squared) and 0 with a row in another slot, so the successor
    // wins. A random head would break the chain.
    v["dec.lm_head.weight"] = v["dec.token_embd.weight"];
    return v;
}

}  // namespace

void build_moonshine_streaming_tiny(GgufBuilder & b, const MoonshineStreamingTiny & spec) {
    Geometry g;
    g.L = spec.frame_len;
    g.E = spec.enc_d;
    g.enc_heads = spec.enc_heads;
    g.enc_head_dim = spec.enc_head_dim;
    // Feed-forward widths are derived, not part of the spec: 64 for the default encoder width of
    // 32, and D itself for the decoder.
    g.enc_ffn = 2 * spec.enc_d;
    g.windows = spec.windows;
    g.D = spec.dec_d;
    g.dec_heads = spec.dec_heads;
    g.dec_layers = spec.dec_layers;
    g.dec_ffn = spec.dec_d;
    g.vocab = k_moonshine_streaming_tiny_vocab;
    g.max_positions = spec.max_positions;
    g.adapter_proj = spec.adapter_proj;
    g.matrix = spec.matrix_type;
    // Kernels are only 5 values long, less than a quantised block, so they become F16 or F32 and
    // never take a quantised matrix type.
    g.conv = spec.matrix_type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    keys(b, g);
    if (spec.pad_head_to) b.u32("stt.moonshine_streaming.pad_head_dim_to_multiple_of", spec.pad_head_to);
    // An empty map leaves the decoder random. With a chain the encoder stays random, which doesn't
    // disturb the tokens, because the chain values set the cross-attention output to zero.
    tensors(b, g, spec.chain.empty() ? std::map<std::string, std::vector<float>>{} : chain_values(g, spec.chain));
}

void build_moonshine_streaming_small(GgufBuilder & b) {
    Geometry g;
    g.L = 80;
    // 8 heads of 64 make 512, so here the attention width equals E.
    g.E = 512, g.enc_heads = 8, g.enc_head_dim = 64, g.enc_ffn = 2048;
    // Ten layers looking 15 frames back; the outer two on each side also one
    // frame ahead (80 ms of look-ahead in all).
    g.windows = {16, 2, 16, 2, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 1, 16, 2, 16, 2};
    g.D = 512, g.dec_heads = 8, g.dec_layers = 10, g.dec_ffn = 2048;
    g.vocab = 32768, g.max_positions = 1024;
    g.adapter_proj = false;
    g.matrix = GGML_TYPE_Q8_0;
    g.conv = GGML_TYPE_F16;
    b.keep_values(false);
    keys(b, g);
    // No given values: all weights except the ones vectors and log_k are random.
    tensors(b, g, {});
}

MODELWRITER_PROFILE("moonshine_streaming",
                    "streaming raw-waveform encoder-decoder (random weights; real_size: the small geometry)",
                    tiny_or_real(build_moonshine_streaming_tiny, build_moonshine_streaming_small));

}  // namespace modelwriter
