// The voxtral family: whisper-style encoder over fixed windows, a two-layer
// projector and a decoder with its own output matrix.
#include "profiles/voxtral.h"

#include <random>
#include <string>

#include "profiles/decoder_keys.h"
#include "profiles/mel_frontend.h"
#include "profiles/random_tensors.h"
#include "profiles/tiny_or_real.h"

namespace modelwriter {

namespace {

// The sizes and types both builders fill in before calling write. The vocabulary size stands here
// and in `dec`: the keys and tokenizer use this one, the output matrix the other, so the two must
// agree.
struct Geometry {
    uint32_t enc_layers, enc_d, enc_heads, enc_ffn, mels, max_source, downsample, max_positions, vocab;
    bool window_keys;
    std::string skip;
    ggml_type matrix, kernel;
    TinyDecoder dec;
};

// Two keys are derived: head_dim is enc_d / enc_heads, so enc_heads must not be zero and should
// divide enc_d (1280 / 20 = 64), and input_dim is enc_d * downsample (1280 * 4 = 5120).
void keys(GgufBuilder & b, const Geometry & g) {
    const std::string e = "stt.voxtral.encoder.", p = "stt.voxtral.projector.", d = "stt.voxtral.decoder.",
                      f = "stt.frontend.";
    b.str("general.architecture", "voxtral")
        .u32(e + "n_layers", g.enc_layers)
        .u32(e + "d_model", g.enc_d)
        .u32(e + "n_heads", g.enc_heads)
        .u32(e + "head_dim", g.enc_d / g.enc_heads)
        .u32(e + "ffn_dim", g.enc_ffn)
        .u32(e + "num_mel_bins", g.mels)
        .u32(e + "max_source_positions", g.max_source)
        .str(e + "activation", "gelu")
        .u32(p + "downsample_factor", g.downsample)
        .u32(p + "input_dim", g.enc_d * g.downsample)
        .str(p + "hidden_act", "gelu");
    write_silu_decoder_keys(b, d, g.dec, 1e-5f, 100000000.0f);
    write_decoder_context_keys(b, d, g.max_positions, false, g.vocab);
    b.u32("stt.voxtral.audio_token_id", static_cast<uint32_t>(voxtral_vocab::kAudio));
    write_mel_frontend_keys(b, {.mels = g.mels, .normalize = "global", .mel_norm = "slaney"});
    // Each source position covers two mel frames of 160 samples: 1500 positions give 3000 frames
    // and 480000 samples.
    if (g.window_keys) {
        b.u32(f + "n_samples", g.max_source * 2 * 160).u32(f + "nb_max_frames", g.max_source * 2);
    }
    voxtral_vocab::write_tokenizer(b, g.vocab, g.skip);
}

void encoder_tensors(GgufBuilder & b, const Geometry & g, uint64_t seed) {
    const int64_t M = g.mels, d = g.enc_d, f = g.enc_ffn, H = g.dec.hidden, P = g.max_source;
    JitteredNorms norm(b, seed);
    const RandomTensors t{b};
    t("enc.conv.0.weight", g.kernel, {3, M, d}, 0.3f);
    t("enc.conv.0.bias", GGML_TYPE_F32, {d});
    t("enc.conv.1.weight", g.kernel, {3, d, d}, 0.2f);
    t("enc.conv.1.bias", GGML_TYPE_F32, {d});
    t("enc.pos_emb.weight", GGML_TYPE_F32, {d, P}, 0.5f);
    norm("enc.ln_post.weight", d);
    t("enc.ln_post.bias", GGML_TYPE_F32, {d});
    write_encoder_blocks(t, norm, g.enc_layers, d, f, g.matrix, 0.2f, false);
    // The input width must match the input_dim key, as `downsample` encoder frames are joined into
    // one projector input: 5120 to 3072 in the real size.
    t("proj.linear_1.weight", g.matrix, {d * g.downsample, H}, 0.2f);
    t("proj.linear_2.weight", g.matrix, {H, H}, 0.2f);
}

// The decoder must be written before the output matrix, which may copy the embedding's values back
// from the builder. `keep` may be true only while the builder keeps values.
void write(GgufBuilder & b, const Geometry & g, bool keep) {
    keys(b, g);
    encoder_tensors(b, g, 7);
    write_decoder(b, g.dec);
    // The output matrix: the embedding itself (so that a chain stays a chain)
    // when the values are kept, else random.
    TensorSpec out;
    out.name = "dec.output.weight";
    out.type = g.dec.matrix;
    out.ne = {g.dec.hidden, g.dec.vocab};
    out.scale = 1.0f;
    if (keep) out.values = b.values_of("dec.token_embd.weight");
    b.tensor(out);
}

}  // namespace

void build_voxtral_tiny(GgufBuilder & b, const VoxtralTiny & spec) {
    Geometry g{};
    g.enc_layers = spec.enc_layers, g.enc_d = spec.enc_d, g.enc_heads = spec.enc_heads, g.enc_ffn = spec.enc_ffn;
    g.mels = spec.mels, g.max_source = spec.max_source_positions, g.downsample = spec.downsample;
    g.max_positions = spec.max_positions, g.vocab = voxtral_vocab::kTinySize;
    g.window_keys = spec.window_keys, g.skip = spec.skip_piece;
    g.matrix = spec.matrix, g.kernel = GGML_TYPE_F32;
    g.dec = spec.decoder;
    // These lines must follow the copy of spec.decoder, which would overwrite them. The
    // vocabulary, matrix type and qk_norm that a caller sets in the decoder therefore have no
    // effect.
    g.dec.vocab = g.vocab;
    g.dec.matrix = spec.matrix;
    g.dec.qk_norm = false;
    write(b, g, true);
}

void build_voxtral_real_size(GgufBuilder & b) {
    Geometry g{};
    g.enc_layers = 32, g.enc_d = 1280, g.enc_heads = 20, g.enc_ffn = 5120, g.mels = 128, g.max_source = 1500;
    g.downsample = 4, g.max_positions = 32768, g.vocab = 131072, g.window_keys = true;
    g.matrix = GGML_TYPE_Q8_0, g.kernel = GGML_TYPE_F16;
    g.dec.layers = 30, g.dec.hidden = 3072, g.dec.intermediate = 8192, g.dec.heads = 32, g.dec.kv_heads = 8;
    // head_dim is set on its own because it does not follow from the width: 32 heads of 128 make
    // 4096, not 3072.
    g.dec.head_dim = 128, g.dec.vocab = g.vocab, g.dec.matrix = GGML_TYPE_Q8_0, g.dec.qk_norm = false;
    // Must come before the first tensor: the embedding alone has 3072 * 131072, about 403 million
    // values, or 1.6 GB as floats. With nothing kept, write gets false and the output matrix is
    // random.
    b.keep_values(false);
    write(b, g, false);
}

// The tiny file takes the defaults of VoxtralTiny; the real_size option selects the other builder.
MODELWRITER_PROFILE("voxtral", "whisper-style encoder + projector + decoder with its own head (random weights; "
                               "real_size: the 3B geometry, Q8_0)",
                    tiny_or_real(build_voxtral_tiny, build_voxtral_real_size));

}  // namespace modelwriter
