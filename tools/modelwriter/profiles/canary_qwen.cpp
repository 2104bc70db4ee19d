// The canary_qwen family: FastConformer encoder with subsampling by 8, a
// linear projection, and a Qwen3 decoder (profiles/qwen3_asr_decoder.h).
#include "profiles/canary_qwen.h"

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "profiles/conformer_tensors.h"
#include "profiles/decoder_keys.h"
#include "profiles/random_tensors.h"
#include "profiles/tiny_or_real.h"

namespace modelwriter {

namespace {

// Everything the key and tensor writers need, so that tiny and real-size files run through the
// same code. `kernel` is the type of the convolution weights, `kernel_k` their depthwise length.
// `vocab` and `matrix` are repeated inside `dec`, and both builders set the copies to the same
// values.
struct Geometry {
    uint32_t enc_layers, enc_d, enc_heads, enc_ff, kernel_k, channels, max_positions, vocab;
    ggml_type matrix, kernel;
    TinyDecoder dec;
};

void keys(GgufBuilder & b, const Geometry & g) {
    const std::string e = "stt.canary_qwen.encoder.", d = "stt.canary_qwen.decoder.", f = "stt.frontend.";
    b.str("general.architecture", "canary_qwen");
    write_conformer_keys(b, e,
                         {.layers = g.enc_layers,
                          .d = g.enc_d,
                          .heads = g.enc_heads,
                          .ff = g.enc_ff,
                          .kernel = g.kernel_k,
                          .channels = g.channels});
    // The encoder's projection ends at the decoder's hidden width, so this key and the shape of
    // "enc.proj.weight" come from one field.
    b.u32("stt.canary_qwen.perception.output_dim", g.dec.hidden)
        .u32("stt.canary_qwen.perception.audio_locator_id", qwen_vocab::kAudioPad);
    write_decoder_keys(b, d, g.dec);
    // The front-end numbers are fixed for both sizes. At 16000 samples per second, a window of 400
    // is 25 ms, a hop of 160 is 10 ms, and 8000 Hz is the highest frequency the signal can hold.
    // Changing `num_mels` also means changing the input width of "enc.pre_encode.out".
    b.u32(d + "max_position_embeddings", g.max_positions)
        .u32(d + "vocab_size", g.vocab)
        .f32(d + "rms_norm_eps", 1e-6f)
        .f32(d + "rope_theta", 1000000.0f)
        .boolean(d + "tie_word_embeddings", true)
        .u32(f + "sample_rate", 16000)
        .u32(f + "num_mels", 128)
        .u32(f + "n_fft", 512)
        .u32(f + "win_length", 400)
        .u32(f + "hop_length", 160)
        .f32(f + "pre_emphasis", 0.97f)
        .f32(f + "f_min", 0.0f)
        .f32(f + "f_max", 8000.0f)
        .str(f + "pad_mode", "constant")
        .str(f + "normalize", "per_feature");
    qwen_vocab::write_tokenizer(b, g.vocab, qwen_vocab::kImEnd);
}

void encoder_tensors(GgufBuilder & b, const Geometry & g) {
    const int64_t C = g.channels, d = g.enc_d, ff = g.enc_ff, K = g.kernel_k, h = g.enc_heads, O = g.dec.hidden;
    // The fixed seed makes the values from near() the same on each run for the same geometry; they
    // do not depend on the builder's seed.
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> jitter(-0.1f, 0.1f);
    auto near = [&](const std::string & name, int64_t n, float base, float spread) {
        std::vector<float> v(static_cast<size_t>(n));
        // jitter is within 0.1 of zero, so times 10 it spans -1 to 1 and the result stays within
        // `spread` of `base`: 1.0 and 0.1 give 0.9 to 1.1.
        for (float & x : v) x = base + spread * jitter(rng) * 10.0f;
        b.tensor(name, GGML_TYPE_F32, {n}, v);
    };
    const RandomTensors t{b};
    // "<stem>.weight" of shape `ne` and its bias, as long as the shape's last
    // dimension.
    auto layer = [&](const std::string & stem, ggml_type type, std::vector<int64_t> ne, float scale) {
        // Read before `ne` is moved away on the next line. The last dimension is the output count
        // for matrices and kernels alike: {1, d, 2 * d} gets a bias of 2 * d.
        const int64_t out = ne.back();
        t(stem + ".weight", type, std::move(ne), scale);
        t(stem + ".bias", GGML_TYPE_F32, {out});
    };
    // Sized by the encoder width `d`, so it fits only norms inside the encoder.
    auto norm = [&](const std::string & stem) {
        near(stem + ".weight", d, 1.0f, 0.1f);
        t(stem + ".bias", GGML_TYPE_F32, {d});
    };
    const std::string p = "enc.pre_encode.";
    const std::vector<int64_t> spatial{3, 3, 1, C}, pointwise{1, 1, C, C};
    layer(p + "conv.0", g.kernel, spatial, 0.5f);
    layer(p + "conv.2", g.kernel, spatial, 0.5f);
    layer(p + "conv.3", g.kernel, pointwise, 0.5f);
    layer(p + "conv.5", g.kernel, spatial, 0.5f);
    layer(p + "conv.6", g.kernel, pointwise, 0.5f);
    // 16 is what remains of 128 mel bands after subsampling by 8; with 256 channels the input is
    // 256 * 16 = 4096.
    layer(p + "out", g.matrix, {C * 16, d}, 0.2f);
    for (uint32_t l = 0; l < g.enc_layers; ++l) {
        const std::string q = "enc.blocks." + std::to_string(l) + ".";
        // Each block has two of these, one before attention and one after the convolution, alike
        // except for the name, which also forms the norm's name: "ff1" gives "norm_ff1".
        auto feed_forward = [&](const std::string & ff_name) {
            norm(q + "norm_" + ff_name);
            layer(q + ff_name + ".linear1", g.matrix, {d, ff}, 0.2f);
            layer(q + ff_name + ".linear2", g.matrix, {ff, d}, 0.2f);
        };
        feed_forward("ff1");
        norm(q + "norm_attn");
        for (const char * m : {"attn.linear_q", "attn.linear_k", "attn.linear_v", "attn.linear_out"}) {
            layer(q + m, g.matrix, {d, d}, 0.2f);
        }
        // Written directly rather than through layer(), which would add a bias.
        t(q + "attn.linear_pos.weight", g.matrix, {d, d}, 0.2f);
        // One row per head; `d` has to be divisible by `h`, since the division drops any
        // remainder.
        t(q + "attn.pos_bias_u", GGML_TYPE_F32, {d / h, h});
        t(q + "attn.pos_bias_v", GGML_TYPE_F32, {d / h, h});
        norm(q + "norm_conv");
        layer(q + "conv.pointwise1", g.kernel, {1, d, 2 * d}, 0.2f);
        layer(q + "conv.depthwise", g.kernel, {K, 1, d}, 0.3f);
        layer(q + "conv.pointwise2", g.kernel, {1, d, d}, 0.2f);
        // The batch norm has a scale and a bias of length `d` like the other norms, so norm()
        // serves here too; its running statistics follow separately.
        norm(q + "conv.bn");
        t(q + "conv.bn.running_mean", GGML_TYPE_F32, {d});
        // Lies between 0.8 and 1.2; a variance drawn around zero could be negative.
        near(q + "conv.bn.running_var", d, 1.0f, 0.2f);  // positive
        feed_forward("ff2");
        norm(q + "norm_out");
    }
    layer("enc.proj", g.matrix, {d, O}, 0.2f);
}

}  // namespace

void build_canary_qwen_tiny(GgufBuilder & b, const CanaryQwenTiny & spec) {
    Geometry g{};
    g.enc_layers = spec.enc_layers, g.enc_d = spec.enc_d, g.enc_heads = spec.enc_heads, g.enc_ff = spec.enc_ff;
    g.kernel_k = spec.conv_kernel, g.channels = spec.channels, g.max_positions = spec.max_positions;
    g.vocab = qwen_vocab::kTinySize, g.matrix = spec.matrix, g.kernel = spec.kernel;
    g.dec = spec.decoder;
    // Overrides whatever spec.decoder holds for the vocabulary and, below, the matrix type, so
    // that the decoder agrees with the keys and the encoder.
    g.dec.vocab = g.vocab;
    g.dec.matrix = spec.matrix;
    keys(b, g);
    encoder_tensors(b, g);
    write_decoder(b, g.dec);
}

void build_canary_qwen_real_size(GgufBuilder & b) {
    Geometry g{};
    g.enc_layers = 32, g.enc_d = 1024, g.enc_heads = 8, g.enc_ff = 4096, g.kernel_k = 9, g.channels = 256;
    // Q8_0 packs 32 values per block, which the matrix rows of 1024, 2048 and 4096 divide into
    // evenly. Kernel rows of 1, 3 or 9 values do not, hence F16 for them.
    g.max_positions = 40960, g.vocab = 151936, g.matrix = GGML_TYPE_Q8_0, g.kernel = GGML_TYPE_F16;
    g.dec.layers = 28, g.dec.hidden = 2048, g.dec.intermediate = 6144, g.dec.heads = 16, g.dec.kv_heads = 8;
    g.dec.head_dim = 128, g.dec.vocab = g.vocab, g.dec.matrix = GGML_TYPE_Q8_0;
    // Has to come before the first tensor, because it changes how tensors are drawn and stored as
    // they are added.
    b.keep_values(false);
    keys(b, g);
    encoder_tensors(b, g);
    write_decoder(b, g.dec);
}

MODELWRITER_PROFILE("canary_qwen", "FastConformer encoder + projection + Qwen3 decoder (random weights; real_size: the "
                                   "2.5B geometry, Q8_0)",
                    tiny_or_real(build_canary_qwen_tiny, build_canary_qwen_real_size));

}  // namespace modelwriter
