// The qwen3_asr family: chunked convolution stem, transformer encoder with a
// two-layer projector, and a Qwen3 decoder (profiles/qwen3_asr_decoder.h).
#include "profiles/qwen3_asr.h"

#include <random>
#include <string>

#include "profiles/decoder_keys.h"
#include "profiles/mel_frontend.h"
#include "profiles/random_tensors.h"
#include "profiles/tiny_or_real.h"

namespace modelwriter {

namespace {

// Filled by one of the two builders, then read by keys(), encoder_tensors() and write_decoder(),
// so the declared sizes and the tensor shapes come from one source. vocab and dec.vocab must be
// equal: the first sizes the tokenizer, the second the token embedding.
struct Geometry {
    uint32_t enc_layers, enc_d, enc_heads, enc_ffn, mels, channels, n_window, max_positions;
    uint32_t vocab;
    ggml_type matrix, kernel;
    TinyDecoder dec;
};

// Three halvings, each rounding up, as a stride-2 convolution padded by one does: 16 mels go 8, 4,
// 2 and 100 go 50, 25, 13.
uint32_t aftercnn(uint32_t n) { return (((n + 1) / 2 + 1) / 2 + 1) / 2; }

void keys(GgufBuilder & b, const Geometry & g) {
    const std::string e = "stt.qwen3_asr.encoder.", d = "stt.qwen3_asr.decoder.";
    const uint32_t half = g.dec.head_dim / 2;
    b.str("general.architecture", "qwen3_asr")
        .u32(e + "n_layers", g.enc_layers)
        .u32(e + "d_model", g.enc_d)
        .u32(e + "n_heads", g.enc_heads)
        .u32(e + "ffn_dim", g.enc_ffn)
        .u32(e + "num_mel_bins", g.mels)
        .u32(e + "downsample_hidden", g.channels)
        .u32(e + "output_dim", g.dec.hidden)
        .u32(e + "max_source_positions", 1500)
        .u32(e + "n_window", g.n_window)
        .u32(e + "n_window_infer", 800)
        .u32(e + "conv_chunksize", 500)
        .str(e + "activation", "gelu");
    write_silu_decoder_keys(b, d, g.dec, 1e-6f, 1000000.0f);
    // The time section takes what the other two leave, so the three add up to half whatever the
    // division drops. A head_dim of 32 gives half = 16 and sections 6, 5, 5; 128 gives 64 and 24,
    // 20, 20.
    b.u32(d + "rope_mrope_section_t", half - 2 * (half * 5 / 16))
        .u32(d + "rope_mrope_section_h", half * 5 / 16)
        .u32(d + "rope_mrope_section_w", half * 5 / 16)
        .boolean(d + "rope_mrope_interleaved", true);
    write_decoder_context_keys(b, d, g.max_positions, true, g.vocab);
    // These ids hold at both vocabulary sizes, because the filler pieces come after the special
    // ones.
    b.u32("stt.qwen3_asr.audio_token_id", qwen_vocab::kAudioPad)
        .u32("stt.qwen3_asr.audio_start_token_id", qwen_vocab::kAudioStart)
        .u32("stt.qwen3_asr.audio_end_token_id", qwen_vocab::kAudioEnd);
    write_mel_frontend_keys(b, {.mels = g.mels, .normalize = "per_utterance"});
    b.str("tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}");
    qwen_vocab::write_tokenizer(b, g.vocab, qwen_vocab::kImEnd);
}

void encoder_tensors(GgufBuilder & b, const Geometry & g, uint64_t seed) {
    // Fp is the number of mel bins left after the stem. conv_out flattens channels and bins into
    // one vector: 8 * 2 = 16 inputs for the tiny defaults, 480 * 16 = 7680 at real size.
    const int64_t C = g.channels, Fp = aftercnn(g.mels), d = g.enc_d, f = g.enc_ffn, O = g.dec.hidden;
    // Norm scales come from this one generator in call order, so adding or moving a norm changes
    // the values of those after it.
    JitteredNorms norm(b, seed);
    const RandomTensors t{b};
    t("enc.conv.0.weight", g.kernel, {3, 3, 1, C}, 0.5f);
    t("enc.conv.0.bias", GGML_TYPE_F32, {C});
    t("enc.conv.1.weight", g.kernel, {3, 3, C, C}, 0.2f);
    t("enc.conv.1.bias", GGML_TYPE_F32, {C});
    t("enc.conv.2.weight", g.kernel, {3, 3, C, C}, 0.2f);
    t("enc.conv.2.bias", GGML_TYPE_F32, {C});
    t("enc.conv_out.weight", g.matrix, {C * Fp, d}, 0.2f);
    write_encoder_blocks(t, norm, g.enc_layers, d, f, g.matrix, 0.2f, true);
    norm("enc.ln_post.weight", d);
    t("enc.ln_post.bias", GGML_TYPE_F32, {d});
    t("enc.proj1.weight", g.matrix, {d, d}, 0.2f);
    t("enc.proj1.bias", GGML_TYPE_F32, {d});
    t("enc.proj2.weight", g.matrix, {d, O}, 0.2f);
    t("enc.proj2.bias", GGML_TYPE_F32, {O});
}

}  // namespace

void build_qwen3_asr_tiny(GgufBuilder & b, const Qwen3AsrTiny & spec) {
    Geometry g{};
    g.enc_layers = spec.enc_layers, g.enc_d = spec.enc_d, g.enc_heads = spec.enc_heads, g.enc_ffn = spec.enc_ffn;
    g.mels = spec.mels, g.channels = spec.conv_channels, g.n_window = spec.n_window;
    g.max_positions = spec.max_positions, g.vocab = qwen_vocab::kTinySize;
    g.matrix = spec.matrix, g.kernel = spec.kernel;
    g.dec = spec.decoder;
    // The caller's decoder vocab and matrix type are overwritten here, so that the embedding has a
    // row for every tokenizer piece and both halves of the model share one matrix type.
    g.dec.vocab = g.vocab;
    g.dec.matrix = spec.matrix;
    keys(b, g);
    encoder_tensors(b, g, 5);
    write_decoder(b, g.dec);
}

void build_qwen3_asr_real_size(GgufBuilder & b) {
    Geometry g{};
    g.enc_layers = 24, g.enc_d = 1024, g.enc_heads = 16, g.enc_ffn = 4096;
    g.mels = 128, g.channels = 480, g.n_window = 50, g.max_positions = 65536, g.vocab = 151936;
    // Q8_0 packs rows in blocks of 32 values, so the first dimension of every matrix must be a
    // multiple of 32, as 7680, 1024, 4096, 2048 and 6144 are. Kernel rows hold 3 values, hence a
    // separate type for them.
    g.matrix = GGML_TYPE_Q8_0, g.kernel = GGML_TYPE_F16;
    g.dec.layers = 28, g.dec.hidden = 2048, g.dec.intermediate = 6144, g.dec.heads = 16, g.dec.kv_heads = 8;
    g.dec.head_dim = 128, g.dec.vocab = g.vocab, g.dec.matrix = GGML_TYPE_Q8_0;
    b.keep_values(false);
    keys(b, g);
    encoder_tensors(b, g, 5);
    write_decoder(b, g.dec);
}

MODELWRITER_PROFILE("qwen3_asr", "convolution stem + transformer encoder + Qwen3 decoder (random weights; real_size: "
                                 "the 1.7B geometry, Q8_0)",
                    tiny_or_real(build_qwen3_asr_tiny, build_qwen3_asr_real_size));

}  // namespace modelwriter
