// The funasr_nano family: SAN-M encoder on stacked Kaldi filterbank frames,
// a transformer adaptor, and a Qwen3 decoder whose layers are named
// "dec.layers.%d" (profiles/qwen3_asr_decoder.h).
#include "profiles/funasr_nano.h"

#include <string>

#include "profiles/decoder_keys.h"
#include "profiles/random_tensors.h"
#include "profiles/tiny_or_real.h"

namespace modelwriter {

namespace {

// Holds its own copy of the spec, so build can fill in decoder fields without touching the
// caller's, plus the vocabulary size that the keys, the tokenizer and the decoder must agree on.
struct Geometry {
    FunAsrNanoTiny s;
    uint32_t vocab;
};

// Derived values have to match audio_tensors: d_input is the stacked frame width, 80 * 7 = 560 at
// real size, and appears there as din. d_head is an integer division, 1024 / 8 = 128, so ad_heads
// should divide the decoder width evenly.
void keys(GgufBuilder & b, const Geometry & g) {
    const FunAsrNanoTiny & s = g.s;
    const TinyDecoder & dec = s.decoder;
    const std::string e = "stt.funasr_nano.encoder.", a = "stt.funasr_nano.adaptor.", d = "stt.funasr_nano.decoder.",
                      f = "stt.frontend.";
    b.str("general.architecture", "funasr_nano")
        .u32(e + "n_blocks", s.enc_blocks)
        .u32(e + "tp_blocks", s.tp_blocks)
        .u32(e + "d_model", s.enc_d)
        .u32(e + "d_input", s.num_mels * s.lfr_m)
        .u32(e + "n_heads", s.enc_heads)
        .u32(e + "d_ff", s.enc_ff)
        .u32(e + "kernel_size", s.kernel)
        .u32(e + "sanm_shift", 0)
        .str(e + "attention_type", "sanm")
        .boolean(e + "normalize_before", true)
        .u32(a + "n_blocks", s.ad_blocks)
        .u32(a + "encoder_dim", s.enc_d)
        .u32(a + "llm_dim", dec.hidden)
        .u32(a + "pre_ffn_dim", s.ad_pre_ffn)
        .u32(a + "block_ffn_dim", s.ad_block_ffn)
        .u32(a + "n_heads", s.ad_heads)
        .u32(a + "d_head", dec.hidden / s.ad_heads)
        .f32(a + "layer_norm_eps", 1e-5f)
        .str(a + "activation", "relu")
        .u32(a + "downsample_rate", 1)
        .boolean(a + "use_low_frame_rate", s.low_frame_rate);
    // Only the geometry comes from the shared helper; this family records its activation as
    // "activation" rather than "hidden_act", so the SiLU helper does not fit.
    write_decoder_keys(b, d, dec);
    b.u32(d + "vocab_size", g.vocab)
        .u32(d + "max_position_embeddings", s.max_positions)
        .f32(d + "rms_norm_eps", 1e-6f)
        .f32(d + "rope_theta", 1000000.0f)
        .boolean(d + "tie_word_embeddings", true)
        .str(d + "activation", "silu")
        .str(f + "type", "kaldi_fbank_lfr")
        .u32(f + "num_mels", s.num_mels)
        .u32(f + "sample_rate", 16000)
        .u32(f + "n_fft", 512)
        .u32(f + "win_length", 400)
        .u32(f + "hop_length", 160)
        .str(f + "window", "hamming")
        .str(f + "normalize", "none")
        .str(f + "fbank_style", "kaldi_htk")
        .f32(f + "dither", 0.0f)
        .boolean(f + "upscale_samples", true)
        .boolean(f + "snip_edges", true)
        .u32(f + "lfr_m", s.lfr_m)
        .u32(f + "lfr_n", s.lfr_n)
        .boolean(f + "apply_cmvn", false);
    qwen_vocab::write_tokenizer(b, g.vocab, qwen_vocab::kImEnd);
}

void audio_tensors(GgufBuilder & b, const Geometry & g) {
    const FunAsrNanoTiny & s = g.s;
    const int64_t d = s.enc_d, ff = s.enc_ff, K = s.kernel, din = s.num_mels * s.lfr_m;
    const int64_t L = s.decoder.hidden, pre = s.ad_pre_ffn, bff = s.ad_block_ffn;
    const RandomTensors t{b};
    auto ones = [&](const std::string & name, int64_t n) { write_ones(b, name, n); };
    // Only the attention norm and the qkv input have width d_in; everything after them works at d,
    // so one lambda serves both the first block, which changes the width, and the later ones.
    auto block = [&](const std::string & p, int64_t d_in) {
        ones(p + ".norm_attn.weight", d_in);
        t(p + ".norm_attn.bias", GGML_TYPE_F32, {d_in});
        // Quantised rows hold whole blocks of 32: a stacked input of another
        // width is stored as F16.
        const ggml_type qkv = s.matrix == GGML_TYPE_F32 || d_in % 32 == 0 ? s.matrix : GGML_TYPE_F16;
        // Query, key and value share one matrix, hence 3 * d outputs. At real size the first block
        // has 560 inputs, and 560 % 32 = 16, so it falls back to F16 while the 512-wide blocks
        // keep Q8_0.
        t(p + ".attn.qkv.weight", qkv, {d_in, 3 * d}, 0.2f);
        t(p + ".attn.qkv.bias", GGML_TYPE_F32, {3 * d});
        t(p + ".attn.out.weight", s.matrix, {d, d}, 0.2f);
        t(p + ".attn.out.bias", GGML_TYPE_F32, {d});
        // A depthwise kernel, K taps for each of the d channels, with a type chosen apart from the
        // matrices.
        t(p + ".attn.fsmn.weight", s.fsmn, {K, 1, d}, 0.3f);
        ones(p + ".norm_ffn.weight", d);
        t(p + ".norm_ffn.bias", GGML_TYPE_F32, {d});
        t(p + ".ffn.fc1.weight", s.matrix, {d, ff}, 0.2f);
        t(p + ".ffn.fc1.bias", GGML_TYPE_F32, {ff});
        t(p + ".ffn.fc2.weight", s.matrix, {ff, d}, 0.2f);
        t(p + ".ffn.fc2.bias", GGML_TYPE_F32, {d});
    };
    block("enc.encoders0.0", din);
    // The block encoders0.0 counts towards enc_blocks, so 50 blocks end at enc.encoders.48.
    // Comparing i + 1 avoids the unsigned wrap that enc_blocks - 1 would have at 0.
    for (uint32_t i = 0; i + 1 < s.enc_blocks; ++i) block("enc.encoders." + std::to_string(i), d);
    ones("enc.after_norm.weight", d);
    t("enc.after_norm.bias", GGML_TYPE_F32, {d});
    for (uint32_t i = 0; i < s.tp_blocks; ++i) block("enc.tp_encoders." + std::to_string(i), d);
    ones("enc.tp_norm.weight", d);
    t("enc.tp_norm.bias", GGML_TYPE_F32, {d});

    // The adaptor leads from the encoder width to the decoder width, 512 to 2048 to 1024 at real
    // size, and its blocks then stay at the decoder width L.
    t("adaptor.linear1.weight", s.matrix, {d, pre}, 0.3f);
    t("adaptor.linear1.bias", GGML_TYPE_F32, {pre});
    t("adaptor.linear2.weight", s.matrix, {pre, L}, 0.3f);
    t("adaptor.linear2.bias", GGML_TYPE_F32, {L});
    write_encoder_blocks(t, ones, s.ad_blocks, L, bff, s.matrix, 0.1f, true, "adaptor.blocks.");
}

// Takes g by value and completes the decoder spec first, since write_decoder needs the vocabulary
// size and this family's layer name.
void build(GgufBuilder & b, Geometry g) {
    g.s.decoder.vocab = g.vocab;
    g.s.decoder.layers_name = "dec.layers";
    keys(b, g);
    audio_tensors(b, g);
    write_decoder(b, g.s.decoder);
}

}  // namespace

void build_funasr_nano_tiny(GgufBuilder & b, const FunAsrNanoTiny & spec) {
    Geometry g{spec, qwen_vocab::kTinySize};
    // One matrix type in the spec governs the encoder, the adaptor and the decoder; a type set in
    // spec.decoder is overwritten.
    g.s.decoder.matrix = spec.matrix;
    build(b, g);
}

void build_funasr_nano_real_size(GgufBuilder & b) {
    Geometry g{};
    FunAsrNanoTiny & s = g.s;
    s.num_mels = 80, s.lfr_m = 7, s.lfr_n = 6, s.enc_blocks = 50, s.tp_blocks = 20, s.enc_d = 512, s.enc_heads = 4;
    s.enc_ff = 2048, s.kernel = 11, s.ad_blocks = 2, s.ad_pre_ffn = 2048, s.ad_block_ffn = 256, s.ad_heads = 8;
    s.max_positions = 40960, s.matrix = GGML_TYPE_Q8_0, s.fsmn = GGML_TYPE_F32;
    // The head size is given explicitly because 16 heads of 128 make 2048, twice the hidden width.
    // With 8 key-value heads, two query heads share each. The decoder's matrix type is set here
    // too, as build does not copy it from s.matrix.
    s.decoder.layers = 28, s.decoder.hidden = 1024, s.decoder.intermediate = 3072, s.decoder.heads = 16;
    s.decoder.kv_heads = 8, s.decoder.head_dim = 128, s.decoder.matrix = GGML_TYPE_Q8_0;
    g.vocab = 151936;
    // Set before build, so that it is in force from the first tensor on.
    b.keep_values(false);
    build(b, g);
}

MODELWRITER_PROFILE("funasr_nano", "SAN-M encoder + adaptor + Qwen3 decoder (random weights; real_size: a 0.8B-class "
                                   "geometry, Q8_0)",
                    tiny_or_real(build_funasr_nano_tiny, build_funasr_nano_real_size));

}  // namespace modelwriter
