// The voxtral_realtime family: causal convolution front and sliding-window
// encoder, projector, and a decoder with delay conditioning and a tied head.
#include "profiles/voxtral_realtime.h"

#include <cmath>
#include <random>
#include <string>

#include "profiles/decoder_keys.h"
#include "profiles/mel_frontend.h"
#include "profiles/random_tensors.h"
#include "profiles/tiny_or_real.h"

namespace modelwriter {

namespace {

// The one set of numbers that keys() and tensors() both read, so the metadata and the tensor
// shapes cannot disagree. Both builders start from Geometry{} and set every field before either
// function runs.
struct Geometry {
    uint32_t enc_layers, enc_d, enc_heads, enc_head_dim, enc_ffn, mels, enc_window, downsample;
    uint32_t dec_window, dec_max_positions, default_delay, ada_hidden, vocab;
    ggml_type matrix, kernel;
    bool chained;
    TinyDecoder dec;
};

// Writes the metadata. Two values are derived here and have to follow the tensors: input_dim is
// enc_d * downsample, the input width of proj.linear_1 (1280 * 4 = 5120 at real size), and
// audio_length_per_tok is 2 * downsample, so a factor of 4 gives 8 mel frames per audio token.
void keys(GgufBuilder & b, const Geometry & g) {
    const std::string r = "stt.voxtral_realtime.", e = r + "encoder.", p = r + "projector.", d = r + "decoder.",
                      t = r + "time.";
    b.str("general.architecture", "voxtral_realtime")
        .u32(e + "n_layers", g.enc_layers)
        .u32(e + "d_model", g.enc_d)
        .u32(e + "n_heads", g.enc_heads)
        .u32(e + "n_kv_heads", g.enc_heads)
        .u32(e + "head_dim", g.enc_head_dim)
        .u32(e + "ffn_dim", g.enc_ffn)
        .u32(e + "num_mel_bins", g.mels)
        .u32(e + "max_position_embeddings", 8192)
        .u32(e + "sliding_window", g.enc_window)
        .f32(e + "rope_theta", 1000000.0f)
        .f32(e + "rms_norm_eps", 1e-5f)
        .str(e + "hidden_act", "silu")
        .u32(p + "downsample_factor", g.downsample)
        .u32(p + "input_dim", g.enc_d * g.downsample)
        .str(p + "hidden_act", "gelu")
        .u32(p + "audio_length_per_tok", 2 * g.downsample);
    write_silu_decoder_keys(b, d, g.dec, 1e-5f, 1000000.0f);
    b.u32(d + "sliding_window", g.dec_window);
    write_decoder_context_keys(b, d, g.dec_max_positions, true, g.vocab);
    b.u32(t + "default_num_delay_tokens", g.default_delay)
        .f32(t + "embed_theta", 10000.0f)
        .u32(t + "embed_dim", g.dec.hidden)
        .u32(t + "ada_hidden", g.ada_hidden)
        .u32(r + "streaming_pad_token_id", static_cast<uint32_t>(voxtral_vocab::kStreamingPad));
    write_mel_frontend_keys(b, {.mels = g.mels, .normalize = "global", .global_log_mel_max = 1.5f, .mel_norm = "slaney"});
    voxtral_vocab::write_tokenizer(b, g.vocab);
}

// Adds the tensors with shapes in ggml order, input width first. The attention width A is heads *
// head_dim and need not equal d: at real size it is 32 * 64 = 2048 against 1280, so q, k and v
// widen the state and attn.out brings it back to d.
void tensors(GgufBuilder & b, const Geometry & g, uint64_t seed) {
    const int64_t M = g.mels, d = g.enc_d, f = g.enc_ffn, A = static_cast<int64_t>(g.enc_heads) * g.enc_head_dim;
    const int64_t H = g.dec.hidden, Ah = g.ada_hidden;
    JitteredNorms norm(b, seed);
    auto t = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, float scale = 0.1f) {
        TensorSpec s = random_spec(name, type, std::move(ne), scale);
        // Scale 0 asks for a tensor of zeros, given as explicit values with one entry for each
        // element of the shape. Any other scale leaves the values to random_spec().
        if (scale == 0.0f) {
            int64_t n = 1;
            for (int64_t x : s.ne) n *= x;
            s.values.assign(static_cast<size_t>(n), 0.0f);
        }
        b.tensor(s);
    };
    t("enc.conv.0.weight", g.kernel, {3, M, d}, 0.3f);
    t("enc.conv.0.bias", GGML_TYPE_F32, {d});
    t("enc.conv.1.weight", g.kernel, {3, d, d}, 0.2f);
    t("enc.conv.1.bias", GGML_TYPE_F32, {d});
    norm("enc.final_norm.weight", d);
    for (uint32_t l = 0; l < g.enc_layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        norm(p + "norm_attn.weight", d);
        t(p + "attn.q.weight", g.matrix, {d, A}, 0.3f);
        t(p + "attn.q.bias", GGML_TYPE_F32, {A});
        t(p + "attn.k.weight", g.matrix, {d, A}, 0.3f);
        t(p + "attn.v.weight", g.matrix, {d, A}, 0.3f);
        t(p + "attn.v.bias", GGML_TYPE_F32, {A});
        t(p + "attn.out.weight", g.matrix, {A, d}, 0.2f);
        t(p + "attn.out.bias", GGML_TYPE_F32, {d});
        norm(p + "norm_ffn.weight", d);
        t(p + "ffn.gate.weight", g.matrix, {d, f}, 0.2f);
        t(p + "ffn.up.weight", g.matrix, {d, f}, 0.2f);
        t(p + "ffn.down.weight", g.matrix, {f, d}, 0.2f);
        t(p + "ffn.down.bias", GGML_TYPE_F32, {d});
    }
    t("proj.linear_1.weight", g.matrix, {d * g.downsample, H}, 0.2f);
    // With a chain, zeros in the last projector matrix cancel whatever the random encoder and
    // linear_1 produce, so the audio cannot disturb the chained tokens.
    t("proj.linear_2.weight", g.matrix, {H, H}, g.chained ? 0.0f : 0.2f);
    write_decoder(b, g.dec);
    for (uint32_t l = 0; l < g.dec.layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        t(p + "ada.linear_1.weight", g.matrix, {H, Ah}, 0.3f);
        // The same trick for the delay conditioning: linear_1 stays random, but its result is
        // multiplied by zeros. The loop adds to the blocks written by write_decoder(), so it has
        // to cover the same g.dec.layers.
        t(p + "ada.linear_2.weight", g.matrix, {Ah, H}, g.chained ? 0.0f : 0.3f);
    }
    // Frequencies 10000^(-2i/H) for half the hidden size, falling from 1 at i = 0. With H = 3072
    // there are 1536 of them, the last close to 0.0001. The base has to match the embed_theta key.
    std::vector<float> inv(static_cast<size_t>(H / 2));
    for (size_t i = 0; i < inv.size(); ++i) inv[i] = static_cast<float>(std::pow(10000.0, -2.0 * i / H));
    b.tensor("dec.time_embed.inv_freq", GGML_TYPE_F32, {H / 2}, inv);
}

}  // namespace

void build_voxtral_realtime_tiny(GgufBuilder & b, const VoxtralRealtimeTiny & spec) {
    Geometry g{};
    g.enc_layers = spec.enc_layers, g.enc_d = spec.enc_d, g.enc_heads = spec.enc_heads;
    // Integer division: 32 / 4 gives heads of 8. enc_d should be a multiple of enc_heads, or the
    // attention width comes out smaller than enc_d.
    g.enc_head_dim = spec.enc_d / spec.enc_heads, g.enc_ffn = spec.enc_ffn, g.mels = spec.mels;
    g.enc_window = spec.enc_window, g.downsample = spec.downsample, g.dec_window = spec.dec_window;
    g.dec_max_positions = spec.dec_max_positions, g.default_delay = spec.default_delay;
    g.ada_hidden = spec.ada_hidden, g.vocab = voxtral_vocab::kTinySize;
    g.matrix = spec.matrix, g.kernel = GGML_TYPE_F32;
    // Copy first, then override: the copy would otherwise undo the three settings below. The
    // vocabulary size has to equal the one given to the tokenizer, whatever the caller put in the
    // spec.
    g.dec = spec.decoder;
    g.dec.vocab = g.vocab;
    g.dec.matrix = spec.matrix;
    g.dec.qk_norm = false;
    g.chained = !spec.decoder.chain.empty();
    keys(b, g);
    tensors(b, g, 11);
}

void build_voxtral_realtime_real_size(GgufBuilder & b) {
    Geometry g{};
    g.enc_layers = 32, g.enc_d = 1280, g.enc_heads = 32, g.enc_head_dim = 64, g.enc_ffn = 5120, g.mels = 128;
    g.enc_window = 750, g.downsample = 4, g.dec_window = 8192, g.dec_max_positions = 131072, g.default_delay = 6;
    g.ada_hidden = 32, g.vocab = 131072, g.matrix = GGML_TYPE_Q8_0, g.kernel = GGML_TYPE_F16, g.chained = false;
    g.dec.layers = 26, g.dec.hidden = 3072, g.dec.intermediate = 9216, g.dec.heads = 32, g.dec.kv_heads = 8;
    g.dec.head_dim = 128, g.dec.vocab = g.vocab, g.dec.matrix = GGML_TYPE_Q8_0, g.dec.qk_norm = false;
    // Set ahead of the tensors, so it is in force when the first of these large matrices is added.
    b.keep_values(false);
    keys(b, g);
    tensors(b, g, 11);
}

MODELWRITER_PROFILE("voxtral_realtime",
                    "causal sliding-window encoder + projector + delay-conditioned decoder (random weights; "
                    "real_size: the 4B geometry, Q8_0)",
                    tiny_or_real(build_voxtral_realtime_tiny, build_voxtral_realtime_real_size));

}  // namespace modelwriter
