// The granite_speech family: block-attention conformer encoder, windowed
// query-transformer projector and a Granite decoder
// (profiles/qwen3_asr_decoder.h, without query and key norms).
#include "profiles/granite_speech.h"

#include <algorithm>
#include <random>
#include <utility>

#include "profiles/decoder_keys.h"
#include "profiles/mel_frontend.h"
#include "profiles/qwen3_asr_vocab.h"
#include "profiles/random_tensors.h"

namespace modelwriter::granite_speech {

std::vector<std::string> pieces(const Plan & p);

namespace {

// Byte-level text of a plain string (a blank becomes its byte piece).
std::string byte_level(const std::string & s) {
    // Goes byte by byte through unsigned char, so the bytes of a UTF-8 character above 127 are
    // mapped one at a time and do not turn negative where char is signed. A three-byte character
    // gives three byte pieces in a row, joined into one string.
    std::string out;
    for (unsigned char c : s) out += qwen_vocab::byte_piece(c);
    return out;
}

void tokenizer(GgufBuilder & b, const Plan & p) {
    // The call is qualified because the local variable is already in scope in its own initialiser
    // and hides the function of the same name.
    const std::vector<std::string> pieces = granite_speech::pieces(p);
    const std::vector<std::string> merges = {"u s", "us e", "use r"};
    // The control range is given by the ids 256 and 260, so it relies on pieces() putting the five
    // chat pieces right after the 256 bytes. It stays the same when role_pieces is off, because
    // two unused pieces then hold ids 259 and 260.
    qwen_vocab::write_byte_bpe_keys(b, {.pieces = pieces,
                                        .merges = merges,
                                        .control_first = kEndOfText,
                                        .control_last = kEndOfRole,
                                        .bos = kEndOfText,
                                        .eos = kEndOfText});
    if (p.chat_template) {
        b.str("tokenizer.chat_template",
              "{%- for message in messages %}<|start_of_role|>{{ message['role'] }}<|end_of_role|>{{ message['content'] "
              "}}<|end_of_text|>\n{%- endfor %}");
    }
}

void keys(GgufBuilder & b, const Plan & p, uint32_t vocab) {
    const std::string e = "stt.granite.encoder.", j = "stt.granite.projector.", d = "stt.granite.decoder.",
                      c = "stt.capability.";
    const TinyDecoder & dec = p.decoder;
    b.str("general.architecture", "granite_speech");
    if (!p.variant.empty()) b.str("stt.variant", p.variant);
    b.boolean(c + "word_timestamps", p.word_timestamps)
        .boolean(c + "speaker_diarization", p.speaker_diarization)
        .boolean(c + "vocabulary", p.vocabulary)
        .boolean(c + "transcript_prefix", p.transcript_prefix)
        .boolean(c + "translate", true)
        .strings("general.languages", {"en", "de", "fr", "es", "pt", "ja"});
    // input_dim is twice the mel count, 2 * 8 = 16 by default and 160 with 80 bands. It has to
    // agree with the input width of "enc.input_linear" in audio_tensors.
    b.u32(e + "n_layers", p.enc_layers)
        .u32(e + "hidden", p.enc_hidden)
        .u32(e + "n_heads", p.enc_heads)
        .u32(e + "head_dim", p.enc_head_dim)
        .u32(e + "input_dim", 2 * p.mels)
        .u32(e + "output_dim", p.output_dim)
        .u32(e + "feedforward_mult", p.ff_mult)
        .u32(e + "conv_kernel_size", p.conv_kernel)
        .u32(e + "conv_expansion", p.conv_expansion)
        .u32(e + "max_pos_emb", p.max_pos_emb)
        .u32(e + "context_size", p.context_size);
    if (!p.cat_hidden_layers.empty()) b.i32s(e + "cat_hidden_layers", p.cat_hidden_layers);
    // encoder_hidden_size counts the encoder's output plus one more hidden width for each entry of
    // cat_hidden_layers: with enc_hidden 16 and two entries it is 16 * 3 = 48. audio_tensors
    // computes the same number as S, and the two must change together.
    b.u32(j + "n_layers", p.prj_layers)
        .u32(j + "hidden", p.prj_hidden)
        .u32(j + "intermediate", p.prj_intermediate)
        .u32(j + "n_heads", p.prj_heads)
        .u32(j + "encoder_hidden_size", p.enc_hidden * static_cast<uint32_t>(1 + p.cat_hidden_layers.size()))
        .u32(j + "cross_attn_frequency", 1)
        .str(j + "hidden_act", "gelu")
        .f32(j + "layer_norm_eps", 1e-12f)
        .u32(j + "max_pos_emb", 2048)
        .str(j + "position_embedding_type", "absolute");
    write_silu_decoder_keys(b, d, dec, 1e-5f, 10000000.0f);
    write_decoder_context_keys(b, d, p.max_positions, p.tied, vocab);
    write_granite_scale_keys(b, d, p);
    b.u32("stt.granite.audio_token_id", kAudio)
        .u32("stt.granite.downsample_rate", p.downsample_rate)
        .u32("stt.granite.window_size", p.window_size);
    write_mel_frontend_keys(b, {.mels = p.mels, .n_fft = 512, .normalize = "per_utterance", .mel_norm = "htk"});
}

void audio_tensors(GgufBuilder & b, const Plan & p) {
    // H is the attention's inner width, heads times head_dim, and need not equal E. The int64_t
    // casts here and below widen the first factor so that the products are not formed in 32 bits.
    const int64_t E = p.enc_hidden, H = int64_t(p.enc_heads) * p.enc_head_dim, F = E * p.ff_mult;
    const int64_t G = E * p.conv_expansion, K = p.conv_kernel, O = p.output_dim, P = p.prj_hidden;
    const int64_t PI = p.prj_intermediate, S = E * int64_t(1 + p.cat_hidden_layers.size()), D = p.decoder.hidden;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> jitter(-1.0f, 1.0f);
    auto t = [&](const std::string & name, ggml_type type, std::vector<int64_t> ne, float scale = 0.2f) {
        // ne[0] is the row length, and the check below runs on it after the spec is made. In the
        // real plan "enc.ctc_bypass.weight" has rows of 348 values, which leaves 28 over after ten
        // blocks, so it is written as F16 while its neighbours are Q8_0.
        TensorSpec s = random_spec(name, type, std::move(ne), scale);
        // Quantised rows hold whole blocks of 32; narrower matrices stay F16.
        if (ggml_is_quantized(type) && s.ne[0] % ggml_blck_size(type) != 0) s.type = GGML_TYPE_F16;
        b.tensor(s);
    };
    // Norm weights near one, and positive batch-norm variances.
    auto near_one = [&](const std::string & name, int64_t n, float spread = 0.1f) {
        std::vector<float> v(static_cast<size_t>(n));
        // jitter lies between -1 and 1, so the default spread gives about 0.9 to 1.1 and a spread
        // of 0.3 gives 0.7 to 1.3. A spread below 1 is what keeps the variances positive.
        for (float & x : v) x = 1.0f + spread * jitter(rng);
        b.tensor(name, GGML_TYPE_F32, {n}, v);
    };
    const ggml_type m = p.matrix, vec = GGML_TYPE_F32;
    // Kernel rows are only 1 or conv_kernel values long, too short for a quantised block in the
    // plans here, so with a matrix type other than F32 the kernels are F16.
    const ggml_type conv = m == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    // "<stem>.weight" near one and "<stem>.bias".
    auto norm = [&](const std::string & stem, int64_t n) {
        near_one(stem + ".weight", n);
        t(stem + ".bias", vec, {n});
    };
    // A projection [in, out] "<stem>.weight" and its bias.
    auto linear = [&](const std::string & stem, int64_t in, int64_t out, float scale) {
        t(stem + ".weight", m, {in, out}, scale);
        t(stem + ".bias", vec, {out});
    };
    linear("enc.input_linear", 2 * int64_t(p.mels), E, 0.3f);
    // The two matrices are a pair with swapped shapes: the first takes the hidden width E to the O
    // outputs, the second takes O back to E, so that its result can rejoin the hidden state.
    linear("enc.ctc_proj", E, O, 0.3f);
    linear("enc.ctc_bypass", O, E, 0.3f);
    for (uint32_t l = 0; l < p.enc_layers; ++l) {
        const std::string q = "enc.blocks." + std::to_string(l) + ".";
        for (const char * ff : {"ff1", "ff2"}) {
            const std::string n = ff;
            norm(q + "norm_" + n, E);
            linear(q + n + ".up", E, F, 0.2f);
            linear(q + n + ".down", F, E, 0.2f);
        }
        norm(q + "norm_attn", E);
        t(q + "attn.q.weight", m, {E, H}, 0.4f);
        // Keys and values share one matrix, hence 2 * H outputs beside the H of the query: with E
        // = 16 and H = 16 the shape is {16, 32}.
        t(q + "attn.kv.weight", m, {E, 2 * H}, 0.4f);
        linear(q + "attn.out", H, E, 0.2f);
        // One row of head_dim values for each relative distance from -max_pos_emb to +max_pos_emb,
        // zero included: 2 * 8 + 1 = 17 rows by default.
        t(q + "attn.rel_pos_emb.weight", m, {int64_t(p.enc_head_dim), 2 * int64_t(p.max_pos_emb) + 1}, 0.5f);
        norm(q + "norm_conv", E);
        // This kernel gives 2 * G channels while the depthwise kernel below takes G, as a gated
        // linear unit needs: one half gates the other. By default that is 16 channels in, 64 out
        // and 32 after the gate.
        t(q + "conv.pointwise1.weight", conv, {1, E, 2 * G});
        t(q + "conv.pointwise1.bias", vec, {2 * G});
        t(q + "conv.depthwise.weight", conv, {K, 1, G}, 0.3f);
        norm(q + "conv.bn", G);
        t(q + "conv.bn.running_mean", vec, {G});
        near_one(q + "conv.bn.running_var", G, 0.3f);
        t(q + "conv.pointwise2.weight", conv, {1, G, E});
        t(q + "conv.pointwise2.bias", vec, {E});
        norm(q + "norm_post", E);
    }
    // Three query vectors of width P. The 3 is a constant that equals window_size /
    // downsample_rate, 15 / 5, in both plans here; it is not computed from those fields.
    t("proj.query", m, {P, 3, 1}, 1.0f);
    linear("proj.linear", P, D, 0.3f);
    norm("proj.qformer.final_norm", P);
    for (uint32_t l = 0; l < p.prj_layers; ++l) {
        const std::string q = "proj.qformer.blocks." + std::to_string(l) + ".";
        // Self-attention over the queries, then cross-attention whose keys
        // and values come from the encoder's S-wide output; each with its norm.
        for (const auto & [att, kv_in] : {std::pair<const char *, int64_t>{"self_attn", P}, {"cross_attn", S}}) {
            for (const char * n : {"q", "k", "v", "out"}) {
                // The first letter is enough to tell "k" and "v" from "q" and "out". For self_attn
                // kv_in is P, so the distinction changes a shape only in cross_attn.
                const bool kv = n[0] == 'k' || n[0] == 'v';
                linear(q + att + "." + n, kv ? kv_in : P, P, 0.3f);
            }
            norm(q + "norm_" + att, P);
        }
        linear(q + "ffn.up", P, PI, 0.3f);
        linear(q + "ffn.down", PI, P, 0.3f);
        norm(q + "norm_ffn", P);
    }
}

}  // namespace

// The position in the list is the token id, so the order of these pushes must match the constants
// in the header: 256 bytes, five chat pieces (256 to 260) and three merge results (261 to 263)
// make 264, which is kFirstExtra.
std::vector<std::string> pieces(const Plan & p) {
    std::vector<std::string> out;
    for (unsigned c = 0; c < 256; ++c) out.push_back(qwen_vocab::byte_piece(static_cast<unsigned char>(c)));
    out.push_back("<|end_of_text|>");
    out.push_back("<|audio|>");
    out.push_back("<|pad|>");
    // Without role pieces the two ids are still filled, so that the merge results and extra pieces
    // keep their places.
    out.push_back(p.role_pieces ? "<|start_of_role|>" : "<|unused_0|>");
    out.push_back(p.role_pieces ? "<|end_of_role|>" : "<|unused_1|>");
    // The pieces of the one merge chain "u s" .. "use r", so that the encoder works.
    for (const char * s : {"us", "use", "user"}) out.push_back(s);
    for (const std::string & e : p.extra_pieces) out.push_back(byte_level(e));
    // The plan's size is a lower bound. With vocab 320, two extra pieces take ids 264 and 265 and
    // fillers take 266 to 319; with 60 extra pieces the size grows to 324 and no filler is added.
    const uint32_t size = std::max<uint32_t>(p.vocab, kFirstExtra + static_cast<uint32_t>(p.extra_pieces.size()));
    for (uint32_t i = static_cast<uint32_t>(out.size()); i < size; ++i) out.push_back("<filler_" + std::to_string(i) + ">");
    return out;
}

void build(GgufBuilder & b, const Plan & p) {
    // The same formula as in pieces(), so the vocabulary key, the piece list and the embedding
    // rows agree on one size. Storing the result in q.vocab leaves the maximum taken again in
    // pieces(q) unchanged.
    const uint32_t vocab = std::max<uint32_t>(p.vocab, kFirstExtra + static_cast<uint32_t>(p.extra_pieces.size()));
    Plan q = p;
    q.vocab = vocab;
    keys(b, q, vocab);
    tokenizer(b, q);
    audio_tensors(b, q);
    // The plan's own vocab and matrix type replace whatever the nested decoder carries, so setting
    // them in p.decoder has no effect here.
    TinyDecoder dec = q.decoder;
    dec.vocab = vocab;
    dec.matrix = q.matrix;
    write_decoder(b, dec);
    // A tied decoder has no output matrix of its own. The same flag goes into the decoder keys in
    // keys(), so key and tensor cannot disagree.
    if (!q.tied) {
        b.tensor(random_spec("dec.output.weight", q.matrix, {dec.hidden, vocab}, 1.0f));
    }
}

Plan real_plan() {
    Plan p;
    // Heads times head_dim gives the full width on both sides, 8 * 128 = 1024 in the encoder and
    // 32 * 64 = 2048 in the decoder. cat_hidden_layers stays empty, so the projector reads a
    // single 1024-wide output.
    p.enc_layers = 16, p.enc_hidden = 1024, p.enc_heads = 8, p.enc_head_dim = 128, p.output_dim = 348;
    p.ff_mult = 4, p.conv_kernel = 15, p.conv_expansion = 2, p.max_pos_emb = 512, p.context_size = 200;
    p.prj_layers = 2, p.prj_hidden = 1024, p.prj_intermediate = 4096, p.prj_heads = 16;
    p.window_size = 15, p.downsample_rate = 5;
    p.decoder.layers = 40, p.decoder.hidden = 2048, p.decoder.intermediate = 8192, p.decoder.heads = 32;
    p.decoder.kv_heads = 8, p.decoder.head_dim = 64, p.decoder.qk_norm = false;
    p.embedding_multiplier = 12.0f, p.logits_scaling = 8.0f, p.attention_multiplier = 0.015625f;
    p.residual_multiplier = 0.22f;
    p.max_positions = 4096, p.mels = 80, p.vocab = 100352, p.matrix = GGML_TYPE_Q8_0;
    p.variant = "granite-speech-4.1-2b";
    return p;
}

MODELWRITER_PROFILE("granite_speech",
                    "block-attention conformer + windowed query projector + Granite decoder (random weights; "
                    "real_size: the 2B-class geometry, Q8_0)",
                    [](GgufBuilder & b, const ProfileOptions & o) {
                        // The switch is thrown before build adds its first tensor, and only for
                        // the real-size file.
                        if (o.real_size) {
                            b.keep_values(false);
                            build(b, real_plan());
                        } else {
                            build(b, Plan{});
                        }
                    });

}  // namespace modelwriter::granite_speech
