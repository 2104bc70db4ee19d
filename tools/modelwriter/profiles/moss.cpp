// The moss family: whisper-style encoder over fixed windows, a merging
// adaptor, and a Qwen3 decoder (profiles/qwen3_asr_decoder.h); the prompt
// ids are stored in the file.
#include "profiles/moss.h"

#include <string>

#include "profiles/decoder_keys.h"
#include "profiles/mel_frontend.h"
#include "profiles/random_tensors.h"
#include "profiles/tiny_or_real.h"

namespace modelwriter {

namespace {

namespace qv = qwen_vocab;

// Gives one id per byte, with no merging, so a character of several UTF-8 bytes yields several
// ids. The unsigned loop variable keeps bytes from 0x80 up from turning negative.
std::vector<int32_t> bytes(const std::string & s) {
    std::vector<int32_t> v;
    for (unsigned char c : s) v.push_back(qv::byte_id(c));
    return v;
}

// Takes `a` by value and appends to that copy, so calls can be nested on temporaries.
std::vector<int32_t> join(std::vector<int32_t> a, const std::vector<int32_t> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The spec is held as a copy, so the builders can fill in decoder fields without touching the
// caller's. `vocab` is the final size, extra pieces included.
struct Geometry {
    MossTiny s;
    uint32_t vocab;
};

void keys(GgufBuilder & b, const Geometry & g) {
    const MossTiny & s = g.s;
    // The encoder has no width of its own: its d_model is the decoder's hidden width, and the
    // adaptor input is `merge` such frames side by side, 4 * 1280 = 5120 in the real-size file.
    const TinyDecoder & dec = s.decoder;
    const std::string e = "stt.moss.encoder.", d = "stt.moss.decoder.", m = "stt.moss.", f = "stt.frontend.";
    b.str("general.architecture", "moss")
        .u32(e + "n_layers", s.enc_layers)
        .u32(e + "d_model", dec.hidden)
        .u32(e + "n_heads", s.enc_heads)
        .u32(e + "ffn_dim", s.enc_ffn)
        .u32(e + "num_mel_bins", s.num_mels)
        .u32(e + "max_source_positions", s.max_source_positions)
        .str(e + "activation", "gelu")
        .u32(m + "adaptor.input_dim", dec.hidden * s.merge)
        .u32(m + "audio_merge_size", s.merge);
    write_silu_decoder_keys(b, d, dec, 1e-6f, 1000000.0f);
    write_decoder_context_keys(b, d, s.max_positions, true, g.vocab);
    // The suffix is stored whole and also as head, instruction text and tail. Both forms come from
    // the same helpers, so head + instruction bytes + tail has to reproduce the suffix exactly.
    // digit_tokens is in order: entry n is the id of digit n.
    b.u32(m + "audio_token_id", static_cast<uint32_t>(qv::kAudioPad))
        .f32(m + "audio_tokens_per_second", s.tokens_per_second)
        .u32(m + "time_marker_every_seconds", s.marker_every)
        .boolean(m + "enable_time_marker", true)
        .i32s(m + "prompt_prefix_tokens", moss_prefix_ids())
        .i32s(m + "prompt_suffix_tokens", moss_suffix_ids(s.instruction))
        .i32s(m + "digit_tokens", bytes("0123456789"))
        .str(m + "prompt_instruction", s.instruction)
        .i32s(m + "prompt_instruction_head_tokens", moss_instruction_head_ids())
        .i32s(m + "prompt_instruction_tail_tokens", moss_instruction_tail_ids());
    write_mel_frontend_keys(b, {.mels = s.num_mels, .n_fft = 512, .normalize = "per_utterance", .mel_norm = "slaney"});
    // chunk_length is in whole seconds, rounded down: 480000 samples give 30, the tiny 6400 give
    // 0. n_samples holds the exact length, and the frame count uses a hop of 160 samples, so 6400
    // gives 40.
    b.u32(f + "chunk_length", s.window_samples / 16000)
        .u32(f + "n_samples", s.window_samples)
        .u32(f + "nb_max_frames", s.window_samples / 160);
    qv::write_tokenizer(b, g.vocab, qv::kImEnd);
    if (!s.extra_pieces.empty()) {
        std::vector<std::string> pieces = qv::pieces(g.vocab);
        // Extra pieces take the ids right after the base vocabulary. build_moss_tiny enlarges
        // vocab by their number, so the last one lands on vocab - 1; a smaller vocab would make
        // this write past the end.
        for (size_t i = 0; i < s.extra_pieces.size(); ++i) pieces[qv::kTinySize + i] = s.extra_pieces[i];
        b.strings("tokenizer.ggml.tokens", pieces);
    }
}

void audio_tensors(GgufBuilder & b, const Geometry & g) {
    const MossTiny & s = g.s;
    // The adaptor's output width H equals d, because its result enters the decoder as embeddings.
    const int64_t d = g.s.decoder.hidden, ff = s.enc_ffn, H = d;
    const RandomTensors t{b};
    auto ones = [&](const std::string & name, int64_t n) { write_ones(b, name, n); };
    t("enc.conv.0.weight", s.conv, {3, s.num_mels, d}, 0.2f);
    t("enc.conv.0.bias", GGML_TYPE_F32, {d});
    t("enc.conv.1.weight", s.conv, {3, d, d}, 0.1f);
    t("enc.conv.1.bias", GGML_TYPE_F32, {d});
    // One row per encoder frame of a window: 40 mel frames become 20 in the tiny file, 3000 become
    // 1500 in the real-size one.
    t("enc.pos_emb.weight", GGML_TYPE_F32, {d, s.max_source_positions}, 0.5f);
    ones("enc.final_norm.weight", d);
    t("enc.final_norm.bias", GGML_TYPE_F32, {d});
    write_encoder_blocks(t, ones, s.enc_layers, d, ff, s.matrix, 0.1f, false);
    // Each input row holds `merge` neighbouring encoder frames, matching the adaptor.input_dim
    // key.
    t("adaptor.fc1.weight", s.matrix, {d * s.merge, H}, 0.1f);
    t("adaptor.fc1.bias", GGML_TYPE_F32, {H});
    t("adaptor.fc2.weight", s.matrix, {H, H}, 0.1f);
    t("adaptor.fc2.bias", GGML_TYPE_F32, {H});
    ones("adaptor.norm_out.weight", H);
    t("adaptor.norm_out.bias", GGML_TYPE_F32, {H});
}

void build(GgufBuilder & b, Geometry g) {
    // Both builders pass through here, so the decoder's embedding gets the same size as the
    // tokenizer; this has to come before keys and write_decoder.
    g.s.decoder.vocab = g.vocab;
    keys(b, g);
    audio_tensors(b, g);
    write_decoder(b, g.s.decoder);
}

}  // namespace

// Opens the user turn: one marker id and five bytes, six ids in all.
std::vector<int32_t> moss_prefix_ids() { return join({qv::kImStart}, bytes("user\n")); }
std::vector<int32_t> moss_instruction_head_ids() { return bytes("Task: "); }
std::vector<int32_t> moss_instruction_tail_ids() {
    // Closes the user turn and opens the assistant's: 1 + 1 + 1 + 10 = 13 ids.
    return join(join({qv::kImEnd}, bytes("\n")), join({qv::kImStart}, bytes("assistant\n")));
}
std::vector<int32_t> moss_suffix_ids(const std::string & instruction) {
    // With the default instruction of 21 bytes this is 6 + 21 + 13 = 40 ids.
    return join(join(moss_instruction_head_ids(), bytes(instruction)), moss_instruction_tail_ids());
}

void build_moss_tiny(GgufBuilder & b, const MossTiny & spec) {
    Geometry g{spec, qv::kTinySize + static_cast<uint32_t>(spec.extra_pieces.size())};
    // The spec's matrix type wins over whatever type its decoder member carried.
    g.s.decoder.matrix = spec.matrix;
    build(b, g);
}

void build_moss_real_size(GgufBuilder & b) {
    // Starts from the MossTiny defaults, so fields not set below, such as the instruction, keep
    // their tiny values.
    Geometry g{};
    MossTiny & s = g.s;
    s.num_mels = 128, s.window_samples = 480000, s.enc_layers = 32, s.enc_heads = 20, s.enc_ffn = 5120;
    // These follow from one another: a 30 s window gives 1500 encoder frames, merging 4 leaves 375
    // audio tokens, and 375 / 30 = 12.5 per second.
    s.max_source_positions = 1500, s.merge = 4, s.tokens_per_second = 12.5f, s.marker_every = 10;
    s.max_positions = 40960, s.matrix = GGML_TYPE_Q8_0, s.conv = GGML_TYPE_F16;
    s.decoder.layers = 28, s.decoder.hidden = 1280, s.decoder.intermediate = 3840, s.decoder.heads = 16;
    // head_dim is set by itself, since 16 heads of 128 make 2048, not the hidden width of 1280.
    // The decoder's matrix type is set here too, because build doesn't copy it from s.matrix.
    s.decoder.kv_heads = 8, s.decoder.head_dim = 128, s.decoder.matrix = GGML_TYPE_Q8_0;
    g.vocab = 151936;
    b.keep_values(false);
    build(b, g);
}

MODELWRITER_PROFILE("moss", "whisper-style encoder + merging adaptor + Qwen3 decoder with diarized output (random "
                            "weights; real_size: a 32 x 1280 encoder and 28 x 1280 decoder, Q8_0)",
                    tiny_or_real(build_moss_tiny, build_moss_real_size));

}  // namespace modelwriter
