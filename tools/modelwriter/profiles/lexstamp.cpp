/*
 * Writes a speech model file into a builder: keys, text tables, vocabulary, front-end tables,
 * encoder, two heads and decoder. build first derives the vocabulary with vocab_of, because its
 * length and token ids shape the keys and tensors that follow, and then sends the tensors through
 * one Writer. With an empty script the decoder is random; otherwise its embedding and last
 * feed-forward layer form a table that leads from one script token to the next. real_size_plan
 * sets the large geometry and runs vocab_of once beforehand to learn how many filler tokens to ask
 * for. The two registered profiles differ in the matrix type they pass to it.
 */
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>

#include "modelwriter.h"
#include "profiles/chosen_tensor.h"
#include "profiles/lexstamp_profile.h"
#include "profiles/qwen3_asr_decoder.h"

namespace modelwriter::lexstamp {

namespace {

const std::string kMark = "\xE2\x96\x81";  // U+2581, the word mark
const std::string kPrefix = "cohere_transcribe_v2.";

// Gives tensors their type, shape and values, with each method ending in put. It keeps references
// to the builder and the plan, so both must outlive it. The vec calls draw from one generator with
// a fixed seed, so adding, removing or moving one changes the values of the vectors after it.
class Writer {
public:
    Writer(GgufBuilder & b, const Plan & p) : b_(b), p_(p), rng_(0x1e5) {}

    // A random weight (fan-in rule for real-size files).
    void weight(const std::string & name, std::vector<int64_t> ne, int64_t fan_in, float scale = 0.3f,
                ggml_type type = GGML_TYPE_COUNT) {
        // With the plan's fan_in_scale flag set, the scale argument is ignored and the spread
        // follows from the number of inputs.
        const float s = p_.fan_in_scale ? fan_in_scale(fan_in) : scale;
        // GGML_TYPE_COUNT is no real tensor type and here means "use the plan's matrix type". The
        // empty value list leaves the filling to put_chosen, which gets the scale for it.
        put(name, type == GGML_TYPE_COUNT ? p_.matrix_type : type, std::move(ne), {}, s);
    }
    void f32(const std::string & name, std::vector<int64_t> ne, float scale) { put(name, GGML_TYPE_F32, std::move(ne), {}, scale); }
    // A projection [in, out] "<stem>.weight" (fan-in `in`) and its bias.
    void linear(const std::string & stem, int64_t in, int64_t out, ggml_type type = GGML_TYPE_COUNT) {
        weight(stem + ".weight", {in, out}, in, 0.3f, type);
        vec(stem + ".bias", out, -0.1f, 0.1f);
    }
    void vec(const std::string & name, int64_t n, float lo, float hi) {
        // The values are drawn here between lo and hi, so put receives a full list and a scale of
        // 0, the reverse of what weight passes.
        put(name, GGML_TYPE_F32, {n}, uniform_values(rng_, n, lo, hi), 0.0f);
    }
    void put(const std::string & name, ggml_type type, std::vector<int64_t> ne, std::vector<float> values, float scale) {
        // The one place where tensors reach the builder. The plan and its types go along with each
        // of them, so a tensor added past this method would miss what the plan chooses for it.
        put_chosen(b_, p_, p_.types,
                   {.name = name, .type = type, .ne = std::move(ne), .values = std::move(values), .scale = scale});
    }

private:
    GgufBuilder & b_;
    const Plan & p_;
    std::mt19937 rng_;
};

int64_t subsampled(int64_t n) {
    // Three halvings, each rounded up: 128 gives 64, 32, 16, and 10 gives 5, 3, 2. build uses the
    // result as the number of mel rows left after the subsampling convolutions, which sets the
    // input width of "enc.pre.out".
    for (int i = 0; i < 3; ++i) n = (n + 1) / 2;
    return n;
}

// Triangular bands on the HTK mel scale, n_mels rows of n_fft/2 + 1 weights.
std::vector<float> mel_filterbank(int n_mels, int n_fft, int rate) {
    const int n_freq = n_fft / 2 + 1;
    auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
    auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    std::vector<double> pts(n_mels + 2);
    // n_mels bands need n_mels + 2 edges, because band m rises from pts[m] to pts[m + 1] and falls
    // to pts[m + 2]. The edges are evenly spaced in mel from 0 to half the sample rate and then
    // turned back into Hz.
    for (int i = 0; i < n_mels + 2; ++i) pts[i] = hz(mel(0) + (mel(rate / 2.0) - mel(0)) * i / (n_mels + 1));
    std::vector<float> fb(static_cast<size_t>(n_mels) * n_freq, 0.0f);
    for (int m = 0; m < n_mels; ++m) {
        for (int k = 0; k < n_freq; ++k) {
            // Centre frequency of bin k: at 16000 Hz and 512 points the bins lie 31.25 Hz apart,
            // so bin 32 is at 1000 Hz and the last one, 256, at 8000 Hz.
            const double f = static_cast<double>(rate) * k / n_fft;
            double w = 0;
            // The peak belongs to the rising side, where it gives exactly 1, and the falling side
            // starts just above it. Bins outside the triangle keep 0, and the bands are not scaled
            // by their width.
            if (f >= pts[m] && f <= pts[m + 1]) w = (f - pts[m]) / (pts[m + 1] - pts[m]);
            else if (f > pts[m + 1] && f <= pts[m + 2]) w = (pts[m + 2] - f) / (pts[m + 2] - pts[m + 1]);
            fb[static_cast<size_t>(m) * n_freq + k] = static_cast<float>(w);
        }
    }
    return fb;
}

std::vector<float> hann(int n) {
    std::vector<float> w(n);
    // Divides by n and not by n - 1, which makes the window periodic: for n = 400 it is 0 at index
    // 0, 1 at index 200 and still slightly above 0 at index 399.
    for (int i = 0; i < n; ++i) w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
    return w;
}

struct TokenIndex {
    std::map<std::string, int32_t> id;
    int32_t of(const std::string & t) const {
        auto it = id.find(t);
        // A misspelt script word or mode stops the build here, before it could turn into a wrong
        // id in the decoder's table.
        if (it == id.end()) throw std::runtime_error("lexstamp profile: no token " + t);
        return it->second;
    }
};

}  // namespace

// Builds the token list in id order, with a type for each token and the merges. The six fixed
// specials come first, so longer lists of languages, modes or words do not move them; build writes
// kBos and kEos as constants and relies on that.
Vocab vocab_of(const Plan & p) {
    Vocab v;
    std::map<std::string, bool> seen;
    auto add = [&](const std::string & t, int32_t type) {
        // A repeated piece is dropped and the first type stands, so tokens are unique and ids have
        // no gaps. Words with a common beginning depend on this, since they produce the same
        // prefix pieces.
        if (seen.count(t)) return;
        seen[t] = true;
        v.tokens.push_back(t);
        v.types.push_back(type);
    };
    // The types used below are 2 for the unknown token, 3 for control tokens, 6 for raw bytes and
    // 1 for text. The CTC list further down selects by type 1.
    add("<unk>", 2);
    add("<pad>", 3);
    add("<|nospeech|>", 3);
    add("<|endoftext|>", 3);
    add("<|startoftranscript|>", 3);
    add("<|unklang|>", 3);
    for (const auto & l : p.languages) add("<|" + l + "|>", 3);
    for (const auto & m : p.modes) add("<|" + m + "|>", 3);
    for (int b = 0; b < 256; ++b) {
        char name[8];
        // Two upper-case hex digits, as in "<0x0A>"; script entries for bytes must be spelt the
        // same way. The text is six characters and its end mark, which fits in the buffer.
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        add(name, 6);
    }
    add(kMark, 1);
    for (char c = 'a'; c <= 'z'; ++c) {
        add(std::string(1, c), 1);
        add(kMark + std::string(1, c), 1);
    }
    for (char c = '0'; c <= '9'; ++c) {
        add(std::string(1, c), 1);
        add(kMark + std::string(1, c), 1);
    }
    // Each word grows from the mark one character at a time. "hello" gives the merges "▁ h", "▁h
    // e", "▁he l", "▁hel l", "▁hell o" and the pieces "▁h" up to "▁hello". A second word that
    // starts with "he" reuses the first two merges. The right side of a merge must be a token too,
    // and the loops above add bare characters just for a to z and 0 to 9.
    std::map<std::string, bool> merged;
    for (const auto & w : p.words) {
        std::string acc = kMark;
        for (char c : w) {
            const std::string pair = acc + " " + std::string(1, c);
            acc += c;
            if (!merged.count(pair)) {
                merged[pair] = true;
                v.merges.push_back(pair);
            }
            add(acc, 1);
        }
    }
    for (const auto & e : p.extra_pieces) add(e, 1);
    // Collects the text pieces in token order, without specials and bytes. It runs before the
    // fillers are added, so they do not widen the CTC head.
    if (p.ctc_vocab)
        for (size_t i = 0; i < v.tokens.size(); ++i)
            if (v.types[i] == 1) v.ctc.push_back(v.tokens[i]);
    for (int32_t i = 0; i < p.filler_tokens; ++i) add(kMark + "f" + std::to_string(i), 1);
    return v;
}

void build(GgufBuilder & b, const Plan & p) {
    Writer w(b, p);
    const Vocab v = vocab_of(p);
    TokenIndex index;
    // Ids are positions in the token list, and vocab_of has already removed duplicates, so each
    // token is entered once.
    for (size_t i = 0; i < v.tokens.size(); ++i) index.id.emplace(v.tokens[i], static_cast<int32_t>(i));
    const int64_t V = static_cast<int64_t>(v.tokens.size());
    const int64_t D = p.enc_d, C = p.sub_channels, Fe = p.enc_ffn, K = p.conv_kernel;
    const int64_t Dd = p.dec_d, H = p.dec_heads, Hkv = p.dec_kv_heads, hd = p.head_dim, Fd = p.dec_ffn;
    // Cross-attention has its own count of key and value heads; without one it uses as many as
    // there are query heads.
    const int64_t Hc = p.cross_heads > 0 ? p.cross_heads : H;
    const int64_t W = p.wb_hidden;
    const int n_fft = 512, rate = 16000;

    // drop_keys holds full key names, prefix included, and lets a plan leave out single keys. The
    // architecture key below is written without asking.
    auto key = [&](const std::string & k) { return p.drop_keys.count(k) == 0; };
    b.str("general.architecture", "cohere-transcribe-v2");
    // Turning write_hparams off leaves out only the scalar keys in this block. The lists,
    // tokenizer keys and prompt template further down are still written.
    if (p.write_hparams) {
        auto u = [&](const std::string & k, uint32_t val) {
            if (key(kPrefix + k)) b.u32(kPrefix + k, val);
        };
        auto f = [&](const std::string & k, float val) {
            if (key(kPrefix + k)) b.f32(kPrefix + k, val);
        };
        u("vocab_size", static_cast<uint32_t>(V));
        u("encoder.n_layers", p.enc_layers);
        u("encoder.d_model", p.enc_d);
        u("encoder.n_heads", p.enc_heads);
        u("encoder.ffn_dim", p.enc_ffn);
        u("encoder.conv_kernel", p.conv_kernel);
        u("encoder.subsampling_channels", p.sub_channels);
        f("encoder.rms_norm_eps", 1e-6f);
        f("encoder.rope_theta", 10000.0f);
        f("encoder.ff_residual_scale", 0.5f);
        u("decoder.n_layers", p.dec_layers);
        u("decoder.d_model", p.dec_d);
        u("decoder.n_heads", p.dec_heads);
        u("decoder.n_kv_heads", p.dec_kv_heads);
        u("decoder.head_dim", p.head_dim);
        u("decoder.ffn_dim", p.dec_ffn);
        u("decoder.max_ctx", p.max_ctx);
        f("decoder.rms_norm_eps", 1e-6f);
        f("decoder.rope_theta", p.rope_theta);
        u("decoder.start_token_id", kBos);
        u("decoder.max_length", p.max_length);
        // One class more than there are CTC pieces, for the blank. n_ctc below repeats the sum for
        // the head's output width, and without a CTC vocabulary both are 1.
        u("ctc.vocab_size", static_cast<uint32_t>(v.ctc.size() + 1));
        u("audio.sample_rate", rate);
        u("audio.n_mels", p.n_mels);
        u("audio.n_fft", n_fft);
        u("audio.hop_length", 160);
        u("audio.win_length", 400);
        u("audio.max_clip_s", p.max_clip_s);
        u("audio.overlap_chunk_s", p.overlap_chunk_s);
        f("audio.preemphasis", 0.97f);
        u("ctc.layer", p.ctc_layer);
        u("wb.layer", p.wb_layer);
        u("wb.window_frames", 48);
        u("wb.min_duration_frames", 6);
        f("wb.penalty", 0.05f);
    }
    if (key(kPrefix + "wb.dilations")) b.i32s(kPrefix + "wb.dilations", p.wb_dilations);
    if (p.ctc_vocab && key(kPrefix + "ctc.vocab")) b.strings(kPrefix + "ctc.vocab", v.ctc);
    // Normalisation tables: the ligature ﬁ (U+FB01) → "fi"; capitals → small letters.
    std::vector<int32_t> nfkc_cp = {0xFB01, 0x2460};
    // Entry i replaces code point i of the list above, so the two lists must stay equally long and
    // in the same order. The second pair turns the circled digit one, U+2460, into "1".
    std::vector<std::string> nfkc_to = {"fi", "1"};
    std::vector<int32_t> fold_cp;
    std::vector<std::string> fold_to;
    // Each pass adds one entry to both lists. With the pair after the loop they hold 27 entries
    // each.
    for (int c = 'A'; c <= 'Z'; ++c) {
        fold_cp.push_back(c);
        fold_to.emplace_back(1, static_cast<char>(c - 'A' + 'a'));
    }
    fold_cp.push_back(0xC4);
    fold_to.emplace_back("\xC3\xA4");  // Ä → ä
    if (key(kPrefix + "text.nfkc_cp")) b.i32s(kPrefix + "text.nfkc_cp", nfkc_cp);
    if (key(kPrefix + "text.nfkc_to")) b.strings(kPrefix + "text.nfkc_to", nfkc_to);
    if (key(kPrefix + "text.casefold_cp")) b.i32s(kPrefix + "text.casefold_cp", fold_cp);
    if (key(kPrefix + "text.casefold_to")) b.strings(kPrefix + "text.casefold_to", fold_to);
    if (key("tokenizer.ggml.tokens")) b.strings("tokenizer.ggml.tokens", v.tokens);
    if (key("tokenizer.ggml.token_type")) b.i32s("tokenizer.ggml.token_type", v.types);
    if (key("tokenizer.ggml.merges")) b.strings("tokenizer.ggml.merges", v.merges);
    if (key("tokenizer.ggml.bos_token_id")) b.u32("tokenizer.ggml.bos_token_id", kBos);
    if (key("tokenizer.ggml.eos_token_id")) b.u32("tokenizer.ggml.eos_token_id", kEos);
    if (key(kPrefix + "supported_languages")) b.strings(kPrefix + "supported_languages", p.languages);
    if (key(kPrefix + "transcript_modes")) b.strings(kPrefix + "transcript_modes", p.modes);
    if (key(kPrefix + "prompt_template"))
        b.strings(kPrefix + "prompt_template", {"<|startoftranscript|>", "<|{language}|>", "<|{transcript_mode}|>"});

    // Front end.
    w.put("fe.mel_fb", GGML_TYPE_F32, {n_fft / 2 + 1, p.n_mels}, mel_filterbank(p.n_mels, n_fft, rate), 0);
    w.put("fe.window", GGML_TYPE_F32, {400}, hann(400), 0);

    // Encoder: subsampling, blocks, heads.
    const int64_t Fp = subsampled(p.n_mels);
    const float conv_scale = 0.3f;
    // Convolutions 0, 2 and 5 have 3 x 3 kernels with one input channel each, hence a fan-in of 9;
    // 3 and 6 are 1 x 1 and mix all C channels. They are F32 whatever matrix type the plan names.
    w.weight("enc.pre.conv.0.weight", {3, 3, 1, C}, 9, conv_scale, GGML_TYPE_F32);
    w.weight("enc.pre.conv.2.weight", {3, 3, 1, C}, 9, conv_scale, GGML_TYPE_F32);
    w.weight("enc.pre.conv.5.weight", {3, 3, 1, C}, 9, conv_scale, GGML_TYPE_F32);
    w.weight("enc.pre.conv.3.weight", {1, 1, C, C}, C, conv_scale, GGML_TYPE_F32);
    w.weight("enc.pre.conv.6.weight", {1, 1, C, C}, C, conv_scale, GGML_TYPE_F32);
    for (const char * n : {"0", "2", "3", "5", "6"}) w.vec(std::string("enc.pre.conv.") + n + ".bias", C, -0.1f, 0.1f);
    // The remaining mel rows are flattened together with the channels: in the real-size plan 16 *
    // 256 = 4096 inputs for 768 outputs.
    w.linear("enc.pre.out", Fp * C, D);
    for (int32_t i = 0; i < p.enc_layers; ++i) {
        const std::string pre = "enc.blk." + std::to_string(i) + ".";
        for (const char * ff : {"ff1.", "ff2."}) {
            const std::string f = pre + ff;
            w.vec(f + "norm.weight", D, 0.9f, 1.1f);
            // The fused form stores gate and up as one matrix with twice the outputs. The down
            // projection takes Fe inputs either way, because the two halves are multiplied
            // together.
            if (p.enc_fused_ffn) {
                w.linear(f + "gate_up", D, 2 * Fe);
            } else {
                w.linear(f + "gate", D, Fe);
                w.linear(f + "up", D, Fe);
            }
            w.linear(f + "down", Fe, D);
        }
        w.vec(pre + "attn.norm.weight", D, 0.9f, 1.1f);
        if (p.enc_fused_qkv) {
            w.weight(pre + "attn.qkv.weight", {D, 3 * D}, D);
        } else {
            for (const char * a : {"attn.q.weight", "attn.k.weight", "attn.v.weight"}) w.weight(pre + a, {D, D}, D);
        }
        // These norms work on one head's share of the width, 768 / 8 = 96 in the real-size plan,
        // so enc_d has to be a multiple of enc_heads.
        w.vec(pre + "attn.q_norm.weight", D / p.enc_heads, 0.9f, 1.1f);
        w.vec(pre + "attn.k_norm.weight", D / p.enc_heads, 0.9f, 1.1f);
        w.linear(pre + "attn.out", D, D);
        w.vec(pre + "conv.norm.weight", D, 0.9f, 1.1f);
        w.linear(pre + "conv.pw1", D, 2 * D);
        // A depthwise kernel sees only its own channel, so its fan-in is the kernel length: with K
        // = 9 the scale is 1 / 3.
        w.f32(pre + "conv.dw.weight", {K, D}, p.fan_in_scale ? 1.0f / std::sqrt(static_cast<float>(K)) : 0.3f);
        w.vec(pre + "conv.dw.bias", D, -0.1f, 0.1f);
        w.vec(pre + "conv.bn.weight", D, 0.8f, 1.2f);
        w.vec(pre + "conv.bn.bias", D, -0.1f, 0.1f);
        w.vec(pre + "conv.bn.mean", D, -0.1f, 0.1f);
        // Variances must stay positive, hence a range that begins at 0.5 and not one around zero.
        w.vec(pre + "conv.bn.var", D, 0.5f, 1.5f);
        w.linear(pre + "conv.pw2", D, D);
    }
    w.vec("enc.out_norm.weight", D, 0.9f, 1.1f);
    w.weight("enc.bridge.weight", {D, Dd}, D);
    const int64_t n_ctc = static_cast<int64_t>(v.ctc.size()) + 1;
    w.linear("ctc", D, n_ctc, GGML_TYPE_F32);
    w.linear("wb.enc_proj", D, W, GGML_TYPE_F32);
    w.f32("wb.mel_proj.weight", {p.wb_mel_kernel, p.n_mels, W}, 0.1f);
    w.vec("wb.mel_proj.bias", W, -0.1f, 0.1f);
    w.f32("wb.sub", {W, p.wb_sub}, 0.1f);
    // One block for each dilation, all with the same shapes. A dilation shows up only in the
    // "wb.dilations" key, written from the same list, so key and blocks have equal counts.
    for (size_t j = 0; j < p.wb_dilations.size(); ++j) {
        const std::string pre = "wb.blk." + std::to_string(j) + ".";
        w.vec(pre + "norm.weight", W, 0.9f, 1.1f);
        w.vec(pre + "norm.bias", W, -0.1f, 0.1f);
        w.f32(pre + "conv.weight", {3, W, W}, 0.2f);
        w.vec(pre + "conv.bias", W, -0.1f, 0.1f);
        w.f32(pre + "pw.weight", {1, W, W}, 0.2f);
        w.vec(pre + "pw.bias", W, -0.1f, 0.1f);
    }
    w.f32("wb.out.weight", {1, W, 2}, 0.3f);
    w.vec("wb.out.bias", 2, -0.1f, 0.1f);

    // Decoder, random or speaking the script.
    const bool scripted = !p.script.empty();
    std::map<int32_t, size_t> slot;  // token -> one-hot dimension
    std::vector<std::pair<int32_t, int32_t>> next;  // (token, following token)
    if (scripted) {
        std::vector<int32_t> chain;
        // A script entry is a word of `words`, or a byte token such as "<0x09>".
        for (const auto & word : p.script) chain.push_back(index.of(word.rfind("<0x", 0) == 0 ? word : kMark + word));
        // The prompt template ends with the mode token, so each mode leads to the first script
        // word. For the script "hello", "world" the pairs are mode to "▁hello", "▁hello" to
        // "▁world" and "▁world" to kEos. Script words should differ, since a repeated one would
        // have two successors.
        for (const auto & m : p.modes) next.emplace_back(index.of("<|" + m + "|>"), chain.front());
        for (size_t i = 0; i + 1 < chain.size(); ++i) next.emplace_back(chain[i], chain[i + 1]);
        next.emplace_back(chain.back(), kEos);
        slot = chain_slots(next);
        // Each token in the chain needs an embedding dimension of its own and each pair a hidden
        // unit of its own, so the script's length is bounded by both dec_d and dec_ffn.
        if (static_cast<int64_t>(slot.size()) > Dd || static_cast<int64_t>(next.size()) > Fd)
            throw std::runtime_error("lexstamp profile: the script needs a wider decoder");
    }
    // Random parts of a scripted decoder stay small beside the one-hot directions.
    const float quiet = scripted ? (p.fan_in_scale ? 0.02f : 0.05f) : 1.0f;
    auto out_proj = [&](const std::string & name, std::vector<int64_t> ne, int64_t fan_in) {
        // Used for the matrices that write back into the decoder's running state. The factor quiet
        // keeps random attention and feed-forward output from drowning the one-hot directions: in
        // a scripted tiny file the scale is 0.3 * 0.05 = 0.015, in a random one 0.3.
        const float s = (p.fan_in_scale ? 1.0f / std::sqrt(static_cast<float>(fan_in)) : 0.3f) * quiet;
        w.put(name, p.matrix_type, std::move(ne), {}, s);
    };
    if (scripted) {
        std::vector<float> emb(static_cast<size_t>(Dd * V));
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> d(-0.02f, 0.02f);
        for (int64_t t = 0; t < V; ++t) {
            auto it = slot.find(static_cast<int32_t>(t));
            for (int64_t j = 0; j < Dd; ++j) {
                // Tokens of the chain get a row with a single 1 at their slot, the others noise of
                // at most 0.02. No separate decoder output matrix is written, so these rows serve
                // both as what the lookup layer reads and as what its result is compared with.
                emb[t * Dd + j] = it == slot.end() ? d(rng) : (j == static_cast<int64_t>(it->second) ? 1.0f : 0.0f);
            }
        }
        w.put("dec.emb.weight", p.matrix_type, {Dd, V}, std::move(emb), 0);
        // Weights of exactly one leave the one-hot directions in proportion; random ones would
        // favour some slots over others.
        w.put("dec.out_norm.weight", GGML_TYPE_F32, {Dd}, std::vector<float>(Dd, 1.0f), 0);
    } else {
        w.weight("dec.emb.weight", {Dd, V}, Dd, 0.5f);
        w.vec("dec.out_norm.weight", Dd, 0.9f, 1.1f);
    }
    for (int32_t i = 0; i < p.dec_layers; ++i) {
        const std::string pre = "dec.blk." + std::to_string(i) + ".";
        // The table sits in the last layer alone, after the other layers' small additions, so that
        // no later layer disturbs its answer.
        const bool lookup = scripted && i == p.dec_layers - 1;
        // Self-attention ("attn_*") and cross-attention ("cross_*"): the
        // norm, the projections (the self-attention's maybe fused), the
        // output and the per-head query and key norms.
        auto attention = [&](const std::string & a, int64_t kv_heads, bool fused) {
            w.vec(pre + a + "_norm.weight", Dd, 0.9f, 1.1f);
            if (fused) {
                // The fused matrix holds H query heads and two sets of key and value heads: (8 + 2
                // * 4) * 128 = 2048 outputs in the real-size plan. Only self-attention is ever
                // fused.
                w.weight(pre + a + "_qkv.weight", {Dd, (H + 2 * kv_heads) * hd}, Dd);
            } else {
                w.weight(pre + a + "_q.weight", {Dd, H * hd}, Dd);
                w.weight(pre + a + "_k.weight", {Dd, kv_heads * hd}, Dd);
                w.weight(pre + a + "_v.weight", {Dd, kv_heads * hd}, Dd);
            }
            out_proj(pre + a + "_o.weight", {H * hd, Dd}, H * hd);
            w.vec(pre + a + "_q_norm.weight", hd, 0.9f, 1.1f);
            w.vec(pre + a + "_k_norm.weight", hd, 0.9f, 1.1f);
        };
        attention("attn", Hkv, p.dec_fused_qkv);
        attention("cross", Hc, false);
        if (lookup) {
            // Hidden unit k reads the direction of next[k].first and writes
            // that of next[k].second.
            const float gain = 1.0f, out = p.fan_in_scale ? 0.04f : 1.0f;
            w.put(pre + "ffn_norm.weight", GGML_TYPE_F32, {Dd}, std::vector<float>(Dd, 1.0f), 0);
            std::vector<float> gate(static_cast<size_t>(Dd * Fd), 0.0f), down(static_cast<size_t>(Fd * Dd), 0.0f);
            // In gate a row is a hidden unit, so the index is k * Dd plus the slot read. In down a
            // row is an output dimension, so it is the slot written times Fd, plus k. Swapping the
            // two would connect the wrong tokens without an error, as the sizes are equal.
            for (size_t k = 0; k < next.size(); ++k) {
                gate[k * Dd + slot.at(next[k].first)] = gain;
                down[slot.at(next[k].second) * Fd + k] = out;
            }
            // Gate and up carry the same weights, so both factors of unit k look at the same slot
            // and their product is large only when that token is present. The fused form puts one
            // copy behind the other.
            if (p.dec_fused_ffn) {
                std::vector<float> gate_up = gate;
                gate_up.insert(gate_up.end(), gate.begin(), gate.end());
                w.put(pre + "ffn_gate_up.weight", p.matrix_type, {Dd, 2 * Fd}, std::move(gate_up), 0);
            } else {
                w.put(pre + "ffn_gate.weight", p.matrix_type, {Dd, Fd}, gate, 0);
                w.put(pre + "ffn_up.weight", p.matrix_type, {Dd, Fd}, gate, 0);
            }
            w.put(pre + "ffn_down.weight", p.matrix_type, {Fd, Dd}, std::move(down), 0);
        } else {
            w.vec(pre + "ffn_norm.weight", Dd, 0.9f, 1.1f);
            if (p.dec_fused_ffn) {
                w.weight(pre + "ffn_gate_up.weight", {Dd, 2 * Fd}, Dd);
            } else {
                w.weight(pre + "ffn_gate.weight", {Dd, Fd}, Dd);
                w.weight(pre + "ffn_up.weight", {Dd, Fd}, Dd);
            }
            // The plain layers also go through out_proj, so in a scripted decoder their output
            // stays small ahead of the lookup layer.
            out_proj(pre + "ffn_down.weight", {Fd, Dd}, Fd);
        }
    }
}

Plan real_size_plan(ggml_type matrix_type, int32_t script_words) {
    Plan p;
    p.enc_layers = 24;
    p.enc_d = 768;
    p.enc_heads = 8;
    p.enc_ffn = 2304;
    p.conv_kernel = 9;
    p.sub_channels = 256;
    p.n_mels = 128;
    p.dec_layers = 4;
    p.dec_d = 1024;
    p.dec_heads = 8;
    p.dec_kv_heads = 4;
    p.head_dim = 128;
    p.dec_ffn = 3072;
    p.max_ctx = 4096;
    p.max_length = 512;
    p.ctc_layer = 8;
    p.wb_layer = 18;
    p.wb_hidden = 256;
    p.wb_dilations = {1, 2, 4, 8};
    p.words.clear();
    // Names are "w" plus the number in base 26, lowest digit first: 0 is "wa", 25 is "wz", 26 is
    // "wab" and 95 is "wrd". They are all different and use only letters that vocab_of has as
    // tokens.
    for (int32_t i = 0; i < script_words; ++i) {
        std::string word = "w";
        for (int32_t n = i; ; n /= 26) {
            word += static_cast<char>('a' + n % 26);
            if (n < 26) break;
        }
        p.words.push_back(word);
    }
    // The script is the word list itself, so each entry is found as a whole-word token. With
    // script_words 0 both are empty and the decoder is random.
    p.script = p.words;
    p.languages = {"ar", "de", "el", "en", "es", "fr", "it", "ja", "ko", "nl", "pl", "pt", "vi", "zh"};
    p.matrix_type = matrix_type;
    p.fan_in_scale = true;
    p.write_hparams = true;
    // Pad the vocabulary to the real size.
    Plan probe = p;
    // Counts the tokens of the finished plan without fillers and asks for the rest up to 16384.
    // This has to come after words, languages and the other lists are set, as they change the
    // count. The filler names contain digits and the words do not, so none is lost as a duplicate.
    probe.filler_tokens = 0;
    p.filler_tokens = 16384 - static_cast<int32_t>(vocab_of(probe).tokens.size());
    return p;
}

namespace {

Plan profile_plan(const ProfileOptions & o, ggml_type type) {
    // The type matters only for the real-size file. The tiny plan keeps its default matrix type,
    // so both profiles write the same tiny file.
    if (o.real_size) return real_size_plan(type, 96);
    Plan p;
    // The script does not extend the word list: both words must already be among the plan's
    // default words, or build throws when it looks them up.
    p.script = {"hello", "world"};
    return p;
}

}  // namespace

MODELWRITER_PROFILE("lexstamp", "word-timing model, tiny speaking \"hello world\" (real size: F16 matrices, 96-word script)",
                    [](GgufBuilder & b, const ProfileOptions & o) { build(b, profile_plan(o, GGML_TYPE_F16)); });
MODELWRITER_PROFILE("lexstamp_q8_0", "word-timing model, tiny speaking \"hello world\" (real size: Q8_0 matrices, 96-word script)",
                    [](GgufBuilder & b, const ProfileOptions & o) { build(b, profile_plan(o, GGML_TYPE_Q8_0)); });

}  // namespace modelwriter::lexstamp
