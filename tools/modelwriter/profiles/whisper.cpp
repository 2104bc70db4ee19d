// The whisper family in both file forms: GGUF with the stt.whisper.* keys and
// the catalogue's tensor names, and the legacy .bin layout with its own
// tensor names, from the same weights.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "profiles/qwen3_asr_decoder.h"
#include "profiles/whisper_profile.h"
#include "whisper_tables.h"

namespace modelwriter {

// The language codes and non-speech tables are the engine's own.
namespace wt = transcribe::whisper;

namespace {

constexpr int32_t k_words_from = 600;  // free of both non-speech tables up to 684

// Each word starts with a space, as GPT-2 pieces do. Together with their prefixes they take ids
// 600 to 628: " the" ends at 602, " cat" at 605, " hello" at 618 and " world" at 623. More words
// must keep the last id below the bound above.
const char * const k_words[] = {" the", " cat", " sat", " on", " mat", " hello", " world", " a", " we", " talk"};

// Pieces and merges of the ordinary part of the vocabulary (ids below end-of-text).
struct Ordinary {
    // Raw bytes, not the printable form; the index is the token id.
    std::vector<std::string> pieces;
    std::vector<std::pair<std::string, std::string>> merges;
};

// Lays out ids in four runs: the 256 single bytes, fillers " w0" to " w343" up to id 599, the
// words with their prefixes, then more fillers up to `count`. Fillers get no merges, so byte-pair
// merging does not build them from text.
Ordinary make_ordinary_pieces(int32_t count) {
    Ordinary o;
    std::set<std::string> seen;
    auto add = [&](const std::string & p) {
        o.pieces.push_back(p);
        seen.insert(p);
    };
    for (int b = 0; b < 256; ++b) add(std::string(1, static_cast<char>(b)));
    int32_t filler = 0;
    auto fill_to = [&](int32_t n) {
        while (static_cast<int32_t>(o.pieces.size()) < n) add(" w" + std::to_string(filler++));
    };
    fill_to(k_words_from);
    for (const char * w : k_words) {
        const std::string word = w;
        // Grows the word one byte at a time, so the left half of each merge already exists as a
        // piece. " cat" gives " " + "c", " c" + "a" and " ca" + "t".
        for (size_t k = 2; k <= word.size(); ++k) {
            const std::string p = word.substr(0, k);
            // A prefix shared with an earlier word keeps its first id and merge: " we" reuses the
            // " w" of " world" and adds one piece. A second copy would give one string two ids.
            if (seen.count(p)) continue;
            o.merges.emplace_back(word.substr(0, k - 1), word.substr(k - 1, 1));
            add(p);
        }
    }
    fill_to(count);
    return o;
}

// The pieces are the same for every file of a vocabulary size: made once.
const Ordinary & ordinary_pieces(int32_t count) {
    static std::mutex lock;
    static std::map<int32_t, Ordinary> made;
    // Held while the pieces are made, so two threads asking for the same size build them once. The
    // reference outlives the lock because map entries do not move on later inserts and none is
    // erased.
    std::lock_guard<std::mutex> hold(lock);
    auto it = made.find(count);
    if (it == made.end()) it = made.emplace(count, make_ordinary_pieces(count)).first;
    return it->second;
}

// GPT-2's printable form of a byte string.
std::string byte_level(const std::string & raw) {
    static const std::vector<std::string> map = [] {
        std::vector<std::string> m(256);
        auto utf8 = [](uint32_t cp) {
            std::string s;
            if (cp < 0x80) {
                s.push_back(static_cast<char>(cp));
            } else {
                // Two bytes are enough: 68 byte values are not printable, so the highest code
                // point handed out is 256 + 67 = 323.
                s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            }
            return s;
        };
        uint32_t next = 256;
        // Printable bytes keep their own code point and the others take the next free one from
        // 256, in byte order. Space is the 33rd of them, so it becomes 256 + 32 = 288, U+0120,
        // stored as C4 A0. No mapped byte contains a plain space, which the merge lines rely on.
        for (uint32_t b = 0; b < 256; ++b) {
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            m[b] = utf8(printable ? b : next++);
        }
        return m;
    }();
    std::string out;
    for (unsigned char c : raw) out += map[c];
    return out;
}

// An explicit size wins over the flag. The two should agree, because token ids follow the size
// while the language and capability keys follow the flag.
int32_t vocab_of(const WhisperSpec & s) {
    if (s.vocab > 0) return s.vocab;
    return s.multilingual ? 51865 : 51864;
}

// English-only vocabularies carry 99 language pieces they never use.
std::vector<std::string> specials(int32_t vocab) {
    // The count has to make the vocabulary end exactly at `vocab`: 2 + 99 + 6 + 1501 = 1608
    // specials after 50257 ordinary pieces give 51865, and after 50256 they give 51864. The
    // hundredth language accounts for 51866.
    const int32_t n_languages = vocab == 51866 ? 100 : 99;
    std::vector<std::string> v = {"<|endoftext|>", "<|startoftranscript|>"};
    for (int32_t i = 0; i < n_languages; ++i) v.push_back(std::string("<|") + wt::k_whisper_lang_codes[i] + "|>");
    // This order is fixed by the offsets in whisper_token_ids_for(); swapping two entries would
    // give them each other's id.
    for (const char * s : {"<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>",
                           "<|notimestamps|>"}) {
        v.push_back(s);
    }
    char buf[16];
    // Timestamps from 0.00 to 30.00 in steps of 0.02, both ends included, hence 1501 pieces. The
    // last one is the last id of the vocabulary.
    for (int32_t i = 0; i <= 1500; ++i) {
        std::snprintf(buf, sizeof buf, "<|%.2f|>", i * 0.02);
        v.push_back(buf);
    }
    return v;
}

// The Slaney mel scale: linear up to 1000 Hz at 200/3 Hz per mel, logarithmic above. 1000 Hz is
// mel 15, and the next 27 mels multiply the frequency by 6.4, so 6400 Hz is mel 42 and 8000 Hz
// about 45.25.
double hz_to_mel(double f) {
    const double f_sp = 200.0 / 3.0;
    if (f < 1000.0) return f / f_sp;
    return 1000.0 / f_sp + std::log(f / 1000.0) / (std::log(6.4) / 27.0);
}

// The inverse of hz_to_mel(). It repeats the same constants and the same break at mel 15, so a
// change to one function has to be made in both.
double mel_to_hz(double m) {
    const double f_sp = 200.0 / 3.0;
    const double min_log_mel = 1000.0 / f_sp;
    if (m < min_log_mel) return m * f_sp;
    return 1000.0 * std::exp((std::log(6.4) / 27.0) * (m - min_log_mel));
}

// Periodic form: the divisor is n, not n - 1. For n = 400 the window is 0 at sample 0 and 1 at
// sample 200, and sample 399 is still above 0.
std::vector<float> hann_periodic(int32_t n) {
    std::vector<float> w(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) w[static_cast<size_t>(i)] = static_cast<float>((1.0 - std::cos(2.0 * M_PI * i / n)) / 2.0);
    return w;
}

// Starts from a copy of the engine's non-speech table and adds the control tokens that must not
// appear in a transcript. The size test uses the same threshold as whisper_token_ids_for(), so
// table and ids belong together.
std::vector<int32_t> suppress_list(int32_t vocab) {
    const WhisperTokenIds t = whisper_token_ids_for(vocab);
    const bool multilingual = vocab >= 51865;
    std::vector<int32_t> v =
        multilingual ? wt::k_whisper_multilingual_non_speech_tokens : wt::k_whisper_english_non_speech_tokens;
    if (multilingual) {
        for (int32_t id : {t.sot, t.translate, t.transcribe, t.solm, t.prev, t.nospeech}) v.push_back(id);
    } else {
        // The translate and transcribe ids are -1 for an English-only vocabulary, yet the two
        // pieces still exist. Their positions follow from specials(): 50256 + 2 + 99 = 50357, and
        // the next one.
        for (int32_t id : {t.sot, 50357, 50358, t.solm, t.prev, t.nospeech}) v.push_back(id);
    }
    return v;
}

std::vector<float> zeros(size_t n) { return std::vector<float>(n, 0.0f); }
std::vector<float> ones(size_t n) { return std::vector<float>(n, 1.0f); }

// Decoder values of a chain: each chained token's embedding is +E at its
// slot and -E at slot + d/2; positions and attention outputs add nothing;
// the first block's feed-forward adds a large multiple of the successor's
// pattern, so the tied head prefers the successor by a wide margin.
std::map<std::string, std::vector<float>> chain_values(const WhisperSpec & s, int32_t vocab) {
    const size_t d = s.d, h = s.d / 2, f = 4 * s.d;
    std::map<int32_t, size_t> slot = chain_slots(s.chain);
    std::map<std::string, std::vector<float>> v;
    // A trace with d = 32: the pattern +4/-4 has mean 0, and layer norm scales it to +4/-4 again
    // (the square root of d/2). The feed-forward unit sums to 4 + 4 = 8, GELU leaves that nearly
    // unchanged, and g writes about +16/-16 at the successor's slot. Beside the token's own +4/-4,
    // the successor gets four times the logit.
    const float E = 4.0f, G = 1.0f, g = 2.0f;
    std::vector<float> emb(d * static_cast<size_t>(vocab), 0.0f);
    for (const auto & [t, k] : slot) {
        // Each pattern needs k and k + h, so there is room for d/2 slots. A token beyond that
        // keeps a zero embedding, and the links from or to it are dropped below.
        if (k >= h) continue;
        emb[static_cast<size_t>(t) * d + k] = E;
        emb[static_cast<size_t>(t) * d + k + h] = -E;
    }
    v["dec.token_embd.weight"] = emb;
    v["dec.pos_emb.weight"] = zeros(d * s.n_text_ctx);
    v["dec.final_norm.bias"] = zeros(d);
    for (uint32_t l = 0; l < s.dec_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        for (const char * n : {"norm_self", "norm_cross", "norm_ffn"}) v[p + n + ".bias"] = zeros(d);
        // With the output matrix and bias at zero, the attention adds nothing to the residual
        // stream. The q, k and v tensors are not listed here and stay random without any effect on
        // the text.
        v[p + "self_attn.out.weight"] = zeros(d * d);
        v[p + "self_attn.out.bias"] = zeros(d);
        v[p + "cross_attn.out.weight"] = zeros(d * d);
        v[p + "cross_attn.out.bias"] = zeros(d);
        std::vector<float> fc1(d * f, 0.0f), fc2(f * d, 0.0f);
        // Only the first block carries the links. In later blocks both matrices stay zero and the
        // state passes through, so the result does not depend on the number of layers.
        if (l == 0) {
            for (const auto & [a, b] : s.chain) {
                // The hidden unit is chosen by the successor's slot, so several tokens may lead to
                // the same one. In the story chain both <|notimestamps|> and <|0.00|> feed the
                // unit of " hello".
                const size_t sa = slot[a], sb = slot[b];
                if (sa >= h || sb >= h) continue;
                fc1[sb * d + sa] = G;  // unit sb reads token a's pattern
                fc1[sb * d + sa + h] = -G;
                fc2[sb * f + sb] = g;  // and writes token b's
                fc2[(sb + h) * f + sb] = -g;
            }
        }
        v[p + "ffn.fc1.weight"] = fc1;
        v[p + "ffn.fc1.bias"] = zeros(f);
        v[p + "ffn.fc2.weight"] = fc2;
        v[p + "ffn.fc2.bias"] = zeros(d);
    }
    return v;
}

// Catalogue name -> legacy name, shape as the catalogue has it, and whether
// the legacy file stores it as [1, n].
struct Mapping {
    // Holds the two names alone. The shape comes from catalogue(), and the [1, n] case is settled
    // in write_whisper_bin_from().
    std::string catalogue, legacy;
};

// Pairs the names of both forms and also sets the order in which tensors are written to either
// file. A tensor added to catalogue() but not here is written to neither; a name here that
// catalogue() lacks makes shapes.at() throw. The front-end tensors are left out because the legacy
// form carries its filters in fields of their own.
std::vector<Mapping> legacy_names(const WhisperSpec & s) {
    std::vector<Mapping> v = {
        {"enc.pos_emb.weight", "encoder.positional_embedding"},
        {"enc.conv.0.weight", "encoder.conv1.weight"},
        {"enc.conv.0.bias", "encoder.conv1.bias"},
        {"enc.conv.1.weight", "encoder.conv2.weight"},
        {"enc.conv.1.bias", "encoder.conv2.bias"},
        {"enc.final_norm.weight", "encoder.ln_post.weight"},
        {"enc.final_norm.bias", "encoder.ln_post.bias"},
        {"dec.pos_emb.weight", "decoder.positional_embedding"},
        {"dec.token_embd.weight", "decoder.token_embedding.weight"},
        {"dec.final_norm.weight", "decoder.ln.weight"},
        {"dec.final_norm.bias", "decoder.ln.bias"},
    };
    // There is no bias for the key projection, here or in the decoder table; the query, value and
    // output projections have one.
    const std::pair<const char *, const char *> enc[] = {
        {"norm_attn.weight", "attn_ln.weight"}, {"norm_attn.bias", "attn_ln.bias"},
        {"attn.q.weight", "attn.query.weight"}, {"attn.q.bias", "attn.query.bias"},
        {"attn.k.weight", "attn.key.weight"},   {"attn.v.weight", "attn.value.weight"},
        {"attn.v.bias", "attn.value.bias"},     {"attn.out.weight", "attn.out.weight"},
        {"attn.out.bias", "attn.out.bias"},     {"norm_ffn.weight", "mlp_ln.weight"},
        {"norm_ffn.bias", "mlp_ln.bias"},       {"ffn.fc1.weight", "mlp.0.weight"},
        {"ffn.fc1.bias", "mlp.0.bias"},         {"ffn.fc2.weight", "mlp.2.weight"},
        {"ffn.fc2.bias", "mlp.2.bias"},
    };
    for (uint32_t l = 0; l < s.enc_layers; ++l) {
        for (const auto & [c, lg] : enc) {
            v.push_back({"enc.blocks." + std::to_string(l) + "." + c, "encoder.blocks." + std::to_string(l) + "." + lg});
        }
    }
    // Decoder self-attention is plain "attn" in the legacy names, just as in the encoder, and only
    // cross-attention has a prefix.
    const std::pair<const char *, const char *> dec[] = {
        {"norm_self.weight", "attn_ln.weight"},
        {"norm_self.bias", "attn_ln.bias"},
        {"self_attn.q.weight", "attn.query.weight"},
        {"self_attn.q.bias", "attn.query.bias"},
        {"self_attn.k.weight", "attn.key.weight"},
        {"self_attn.v.weight", "attn.value.weight"},
        {"self_attn.v.bias", "attn.value.bias"},
        {"self_attn.out.weight", "attn.out.weight"},
        {"self_attn.out.bias", "attn.out.bias"},
        {"norm_cross.weight", "cross_attn_ln.weight"},
        {"norm_cross.bias", "cross_attn_ln.bias"},
        {"cross_attn.q.weight", "cross_attn.query.weight"},
        {"cross_attn.q.bias", "cross_attn.query.bias"},
        {"cross_attn.k.weight", "cross_attn.key.weight"},
        {"cross_attn.v.weight", "cross_attn.value.weight"},
        {"cross_attn.v.bias", "cross_attn.value.bias"},
        {"cross_attn.out.weight", "cross_attn.out.weight"},
        {"cross_attn.out.bias", "cross_attn.out.bias"},
        {"norm_ffn.weight", "mlp_ln.weight"},
        {"norm_ffn.bias", "mlp_ln.bias"},
        {"ffn.fc1.weight", "mlp.0.weight"},
        {"ffn.fc1.bias", "mlp.0.bias"},
        {"ffn.fc2.weight", "mlp.2.weight"},
        {"ffn.fc2.bias", "mlp.2.bias"},
    };
    for (uint32_t l = 0; l < s.dec_layers; ++l) {
        for (const auto & [c, lg] : dec) {
            v.push_back({"dec.blocks." + std::to_string(l) + "." + c, "decoder.blocks." + std::to_string(l) + "." + lg});
        }
    }
    return v;
}

// Shapes and types of the catalogue, in ggml order.
struct Shape {
    ggml_type type;
    std::vector<int64_t> ne;
    // Spread of the random values. Here 0 marks a norm weight, which build_whisper() fills with
    // ones.
    float scale;
};

// Gives type and shape for each tensor named by legacy_names(). Matrices and convolution kernels
// take the requested matrix type; biases, norms and position embeddings are F32 whatever the spec
// says. Matrix shapes put the input width first, so fc1 is {d, f} and fc2 is {f, d}, the layout
// that chain_values() indexes by hand.
std::map<std::string, Shape> catalogue(const WhisperSpec & s, int32_t vocab) {
    const int64_t d = s.d, f = 4 * s.d, M = s.n_mels;
    const ggml_type mt = s.matrix_type;
    std::map<std::string, Shape> c;
    c["enc.conv.0.weight"] = {mt, {3, M, d}, 0.1f};
    c["enc.conv.0.bias"] = {GGML_TYPE_F32, {d}, 0.1f};
    c["enc.conv.1.weight"] = {mt, {3, d, d}, 0.05f};
    c["enc.conv.1.bias"] = {GGML_TYPE_F32, {d}, 0.1f};
    c["enc.pos_emb.weight"] = {GGML_TYPE_F32, {d, s.n_audio_ctx}, 0.1f};
    c["enc.final_norm.weight"] = {GGML_TYPE_F32, {d}, 0.0f};
    c["enc.final_norm.bias"] = {GGML_TYPE_F32, {d}, 0.1f};
    for (uint32_t l = 0; l < s.enc_layers; ++l) {
        const std::string p = "enc.blocks." + std::to_string(l) + ".";
        c[p + "norm_attn.weight"] = {GGML_TYPE_F32, {d}, 0.0f};
        c[p + "norm_attn.bias"] = {GGML_TYPE_F32, {d}, 0.1f};
        for (const char * m : {"attn.q.weight", "attn.k.weight", "attn.v.weight", "attn.out.weight"}) {
            c[p + m] = {mt, {d, d}, 0.1f};
        }
        for (const char * b : {"attn.q.bias", "attn.v.bias", "attn.out.bias"}) c[p + b] = {GGML_TYPE_F32, {d}, 0.1f};
        c[p + "norm_ffn.weight"] = {GGML_TYPE_F32, {d}, 0.0f};
        c[p + "norm_ffn.bias"] = {GGML_TYPE_F32, {d}, 0.1f};
        c[p + "ffn.fc1.weight"] = {mt, {d, f}, 0.1f};
        c[p + "ffn.fc1.bias"] = {GGML_TYPE_F32, {f}, 0.1f};
        c[p + "ffn.fc2.weight"] = {mt, {f, d}, 0.05f};
        c[p + "ffn.fc2.bias"] = {GGML_TYPE_F32, {d}, 0.1f};
    }
    // A wide embedding spreads the tied head's logits, so that random models
    // decode varied tokens with clear margins.
    c["dec.token_embd.weight"] = {mt, {d, vocab}, 1.0f};
    c["dec.pos_emb.weight"] = {GGML_TYPE_F32, {d, s.n_text_ctx}, 0.1f};
    c["dec.final_norm.weight"] = {GGML_TYPE_F32, {d}, 0.0f};
    c["dec.final_norm.bias"] = {GGML_TYPE_F32, {d}, 0.1f};
    for (uint32_t l = 0; l < s.dec_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        for (const char * n : {"norm_self", "norm_cross", "norm_ffn"}) {
            c[p + n + ".weight"] = {GGML_TYPE_F32, {d}, 0.0f};
            c[p + n + ".bias"] = {GGML_TYPE_F32, {d}, 0.1f};
        }
        for (const char * a : {"self_attn", "cross_attn"}) {
            for (const char * m : {".q.weight", ".k.weight", ".v.weight"}) c[p + a + m] = {mt, {d, d}, 0.3f};
            c[p + a + ".out.weight"] = {mt, {d, d}, 1.0f};
            for (const char * b : {".q.bias", ".v.bias", ".out.bias"}) c[p + a + b] = {GGML_TYPE_F32, {d}, 0.1f};
        }
        c[p + "ffn.fc1.weight"] = {mt, {d, f}, 0.3f};
        c[p + "ffn.fc1.bias"] = {GGML_TYPE_F32, {f}, 0.1f};
        c[p + "ffn.fc2.weight"] = {mt, {f, d}, 0.3f};
        c[p + "ffn.fc2.bias"] = {GGML_TYPE_F32, {d}, 0.1f};
    }
    return c;
}

// The catalogue's order of the tensors (front end first).
std::vector<std::string> tensor_order(const WhisperSpec & s) {
    // Both names are skipped in build_whisper(), which adds these two tensors itself before it
    // walks the list.
    std::vector<std::string> v = {"frontend.mel_filterbank", "frontend.window"};
    for (const Mapping & m : legacy_names(s)) v.push_back(m.catalogue);
    return v;
}

}  // namespace

WhisperTokenIds whisper_token_ids(bool multilingual) { return whisper_token_ids_for(multilingual ? 51865 : 51864); }

// Sizes from 51865 up are multilingual, and smaller ones get the fixed English-only ids. Where a
// token has no use in English-only files its id is -1, so check before casting to unsigned.
WhisperTokenIds whisper_token_ids_for(int32_t vocab) {
    WhisperTokenIds t{};
    if (vocab >= 51865) {
        t.vocab = vocab;
        t.eot = 50257;
        t.sot = 50258;
        // Counted back from the end, because 6 control pieces and 1501 timestamps close the
        // vocabulary. An added language shifts them all by one: translate is 50358 at 51865 and
        // 50359 at 51866, and ts_begin moves from 50364 to 50365.
        t.translate = t.vocab - 1507;
        t.transcribe = t.vocab - 1506;
        t.solm = t.vocab - 1505;
        t.prev = t.vocab - 1504;
        t.nospeech = t.vocab - 1503;
        t.no_timestamps = t.vocab - 1502;
        t.ts_begin = t.vocab - 1501;
        t.first_language = 50259;
        // Gives 99 for 51865 and 100 for 51866, the same counts that specials() uses.
        t.n_languages = vocab - 1 - 51765;
    } else {
        t.vocab = 51864;
        t.eot = 50256;
        t.sot = 50257;
        t.translate = -1;
        t.transcribe = -1;
        t.solm = 50359;
        t.prev = 50360;
        t.nospeech = 50361;
        t.no_timestamps = 50362;
        t.ts_begin = 50363;
        t.first_language = -1;
        t.n_languages = 0;
    }
    return t;
}

std::vector<std::string> whisper_vocabulary(bool multilingual) { return whisper_vocabulary_for(multilingual ? 51865 : 51864); }

// The index of each piece is its token id, since there are exactly t.eot ordinary pieces and the
// first special is end-of-text. Ordinary pieces are raw bytes here, as the legacy file takes them;
// the GGUF form passes them through byte_level().
std::vector<std::string> whisper_vocabulary_for(int32_t vocab) {
    const WhisperTokenIds t = whisper_token_ids_for(vocab);
    std::vector<std::string> v = ordinary_pieces(t.eot).pieces;
    for (const std::string & s : specials(vocab)) v.push_back(s);
    return v;
}

// Looks for the raw form, so a word needs its real leading space: " hello" gives 618. An unknown
// piece gives -1. Each call builds the whole vocabulary and scans it, so keep the result when an
// id is needed repeatedly.
int32_t whisper_piece_id(bool multilingual, const std::string & piece) {
    const std::vector<std::string> v = whisper_vocabulary(multilingual);
    const auto it = std::find(v.begin(), v.end(), piece);
    return it == v.end() ? -1 : static_cast<int32_t>(it - v.begin());
}

std::vector<std::string> whisper_language_codes(int32_t vocab) {
    return std::vector<std::string>(wt::k_whisper_lang_codes, wt::k_whisper_lang_codes + (vocab == 51866 ? 100 : 99));
}

// One row of 201 weights per mel band, for bins spaced 16000 / 400 = 40 Hz apart. The rows lie one
// after another, matching the {201, n_mels} shape in the GGUF file.
std::vector<float> whisper_mel_filters(uint32_t n_mels) {
    const int32_t n_fft = 400, bins = n_fft / 2 + 1;
    const double sr = 16000.0, f_min = 0.0, f_max = 8000.0;
    std::vector<double> hz(n_mels + 2);
    const double m0 = hz_to_mel(f_min), m1 = hz_to_mel(f_max);
    // n_mels triangles need n_mels + 2 edges, evenly spaced in mel. Triangle m rises from edge m,
    // peaks at edge m + 1 and ends at edge m + 2, so neighbours overlap.
    for (uint32_t i = 0; i < n_mels + 2; ++i) hz[i] = mel_to_hz(m0 + (m1 - m0) * i / (n_mels + 1));
    std::vector<float> w(static_cast<size_t>(n_mels) * bins, 0.0f);
    for (uint32_t m = 0; m < n_mels; ++m) {
        // Dividing by half the width gives wide and narrow bands the same area. With 80 bands, the
        // first three edges are 0, 37.24 and 74.48 Hz; the bin at 40 Hz has a falling slope of
        // 0.926, times 2 / 74.48, about 0.0249.
        const double norm = 2.0 / (hz[m + 2] - hz[m]);
        for (int32_t k = 0; k < bins; ++k) {
            const double f = k * sr / n_fft;
            const double lower = (f - hz[m]) / (hz[m + 1] - hz[m]);
            const double upper = (hz[m + 2] - f) / (hz[m + 2] - hz[m + 1]);
            // Outside the triangle one of the slopes is negative, and the clamp turns it into 0.
            w[static_cast<size_t>(m) * bins + k] = static_cast<float>(std::max(0.0, std::min(lower, upper)) * norm);
        }
    }
    return w;
}

// Adds all keys and tensors to the builder; writing is left to the caller. The window keys follow
// from n_audio_ctx: one encoder position covers two hops of 160 samples, so 1500 positions mean
// 480000 samples, 3000 mel frames and 30 seconds. chunk_length is an integer division, so it drops
// fractions of a second.
void build_whisper(GgufBuilder & b, const WhisperSpec & s) {
    const int32_t vocab = vocab_of(s);
    const WhisperTokenIds t = whisper_token_ids_for(vocab);
    const std::string p = "stt.whisper.";
    b.str("general.architecture", "whisper")
        .u32(p + "encoder.n_layers", s.enc_layers)
        .u32(p + "encoder.d_model", s.d)
        .u32(p + "encoder.n_heads", s.heads)
        .u32(p + "encoder.ffn_dim", 4 * s.d)
        .u32(p + "encoder.num_mel_bins", s.n_mels)
        .u32(p + "encoder.max_source_positions", s.n_audio_ctx)
        .str(p + "encoder.activation", "gelu")
        .u32(p + "decoder.n_layers", s.dec_layers)
        .u32(p + "decoder.d_model", s.d)
        .u32(p + "decoder.n_heads", s.heads)
        .u32(p + "decoder.ffn_dim", 4 * s.d)
        .u32(p + "decoder.max_target_positions", s.n_text_ctx)
        .u32(p + "decoder.vocab_size", static_cast<uint32_t>(t.vocab))
        .str(p + "decoder.activation", "gelu")
        .boolean(p + "decoder.tie_word_embeddings", true)
        .u32(p + "decoder_start_token_id", static_cast<uint32_t>(t.sot))
        .u32(p + "no_timestamps_token_id", static_cast<uint32_t>(t.no_timestamps))
        .u32(p + "sot_token_id", static_cast<uint32_t>(t.sot))
        .u32(p + "prev_sot_token_id", static_cast<uint32_t>(t.prev))
        .i32s(p + "suppress_tokens", suppress_list(vocab))
        .i32s(p + "begin_suppress_tokens", {220, t.eot})
        .str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", s.n_mels)
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", 400)
        .u32("stt.frontend.win_length", 400)
        .u32("stt.frontend.hop_length", 160)
        .str("stt.frontend.window", "hann_periodic")
        .str("stt.frontend.normalize", "whisper_logmel")
        .f32("stt.frontend.f_max", 8000.0f)
        .str("stt.frontend.pad_mode", "reflect")
        .boolean("stt.frontend.center", true)
        .str("stt.frontend.mel_norm", "slaney")
        .u32("stt.frontend.chunk_length", 320 * s.n_audio_ctx / 16000)
        .u32("stt.frontend.n_samples", 320 * s.n_audio_ctx)
        .u32("stt.frontend.nb_max_frames", 2 * s.n_audio_ctx)
        .boolean("stt.capability.lang_detect", s.multilingual)
        .boolean("stt.capability.translate", s.multilingual)
        .boolean("stt.capability.timestamps", true);
    // The two task ids are -1 in English-only vocabularies and would turn into huge unsigned
    // numbers, so the keys are written for multilingual files only.
    if (s.multilingual) {
        b.u32(p + "transcribe_token_id", static_cast<uint32_t>(t.transcribe))
            .u32(p + "translate_token_id", static_cast<uint32_t>(t.translate))
            .strings("general.languages", whisper_language_codes(vocab));
    } else {
        b.strings("general.languages", {"en"});
    }

    // Ordinary pieces first, specials second, so that the position in the list is the token id.
    // The specials are plain ASCII text and go in unchanged.
    const Ordinary & o = ordinary_pieces(t.eot);
    std::vector<std::string> tokens;
    for (const std::string & piece : o.pieces) tokens.push_back(byte_level(piece));
    for (const std::string & sp : specials(vocab)) tokens.push_back(sp);
    std::vector<std::string> merges;
    // The two halves are separated by one space, which is unambiguous because byte_level() writes
    // a space inside a piece as U+0120.
    for (const auto & [l, r] : o.merges) merges.push_back(byte_level(l) + " " + byte_level(r));
    b.str("tokenizer.ggml.model", "gpt2")
        .str("tokenizer.ggml.pre", "gpt2")
        .strings("tokenizer.ggml.tokens", tokens)
        .strings("tokenizer.ggml.merges", merges)
        .u32("tokenizer.ggml.bos_token_id", static_cast<uint32_t>(t.eot))
        .u32("tokenizer.ggml.eos_token_id", static_cast<uint32_t>(t.eot));

    b.tensor("frontend.mel_filterbank", GGML_TYPE_F32, {201, s.n_mels}, whisper_mel_filters(s.n_mels));
    b.tensor("frontend.window", GGML_TYPE_F32, {400}, hann_periodic(400));
    const auto shapes = catalogue(s, t.vocab);
    // Without a chain nothing is fixed and the whole model is random. With one, only the decoder
    // tensors named by chain_values() are replaced, and the encoder stays random.
    const auto fixed = s.chain.empty() ? std::map<std::string, std::vector<float>>{} : chain_values(s, t.vocab);
    for (const std::string & name : tensor_order(s)) {
        if (name.rfind("frontend.", 0) == 0) continue;
        const Shape & sh = shapes.at(name);
        TensorSpec ts;
        ts.name = name;
        ts.type = sh.type;
        ts.ne = sh.ne;
        ts.scale = sh.scale;
        // Chain values come first, then ones for norm weights. Whatever is left goes to the
        // builder without values, only with its scale.
        if (auto it = fixed.find(name); it != fixed.end()) {
            ts.values = it->second;
        } else if (sh.scale == 0.0f) {
            int64_t n = 1;
            for (int64_t e : sh.ne) n *= e;
            ts.values = ones(static_cast<size_t>(n));  // norm weights
        }
        b.tensor(ts);
    }
}

// `b` must already hold the tensors that build_whisper() made from the same `s`: the weights are
// read back from it by catalogue name, which is what makes both files carry one model. Header
// fields, filters and vocabulary are worked out again from the spec.
bool write_whisper_bin_from(const GgufBuilder & b, const WhisperSpec & s, const std::string & path,
                            const std::function<void(WhisperBinSpec &)> & edit) {
    const WhisperTokenIds t = whisper_token_ids_for(vocab_of(s));
    WhisperBinSpec bin;
    bin.n_vocab = t.vocab;
    bin.n_audio_ctx = static_cast<int32_t>(s.n_audio_ctx);
    bin.n_audio_state = static_cast<int32_t>(s.d);
    bin.n_audio_head = static_cast<int32_t>(s.heads);
    bin.n_audio_layer = static_cast<int32_t>(s.enc_layers);
    bin.n_text_ctx = static_cast<int32_t>(s.n_text_ctx);
    bin.n_text_state = static_cast<int32_t>(s.d);
    bin.n_text_head = static_cast<int32_t>(s.heads);
    bin.n_text_layer = static_cast<int32_t>(s.dec_layers);
    bin.n_mels = static_cast<int32_t>(s.n_mels);
    bin.ftype = s.matrix_type == GGML_TYPE_F16 ? 1 : 0;
    bin.filter_n_mel = static_cast<int32_t>(s.n_mels);
    // The number of frequency bins, 400 / 2 + 1, not the transform length.
    bin.filter_n_fft = 201;
    bin.filters = whisper_mel_filters(s.n_mels);
    bin.vocab = whisper_vocabulary_for(t.vocab);
    const auto shapes = catalogue(s, t.vocab);
    for (const Mapping & m : legacy_names(s)) {
        const Shape & sh = shapes.at(m.catalogue);
        const std::vector<float> v = b.values_of(m.catalogue);
        WhisperBinSpec::Tensor out;
        out.name = m.legacy;
        if (m.catalogue == "enc.conv.0.bias" || m.catalogue == "enc.conv.1.bias") {
            out.ne = {1, static_cast<int32_t>(sh.ne[0])};  // stored as [1, d]
        } else {
            for (int64_t e : sh.ne) out.ne.push_back(static_cast<int32_t>(e));
        }
        // The builder hands out floats for any type, so F16 tensors are converted here to 2 bytes
        // per value. The payload must match the type code beside it.
        if (sh.type == GGML_TYPE_F16) {
            out.ttype = 1;
            std::vector<ggml_fp16_t> h(v.size());
            ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
            out.payload.resize(h.size() * sizeof(ggml_fp16_t));
            std::memcpy(out.payload.data(), h.data(), out.payload.size());
        } else if (sh.type == GGML_TYPE_F32) {
            out.ttype = 0;
            out.payload.resize(v.size() * sizeof(float));
            std::memcpy(out.payload.data(), v.data(), out.payload.size());
        } else {
            // Leaves before anything is written, so a spec with Q8_0 matrices produces no file.
            return false;  // the legacy form here carries F32 and F16 only
        }
        bin.tensors.push_back(std::move(out));
    }
    // Runs on the finished description just before writing, so a caller can change any field or
    // tensor. An empty function is skipped.
    if (edit) edit(bin);
    return write_whisper_bin(bin, path);
}

// Both files come from one builder, hence the same weights. An empty path skips that form, and if
// the GGUF file fails, the .bin file is not attempted.
bool write_whisper_pair(const WhisperSpec & spec, const std::string & gguf_path, const std::string & bin_path) {
    GgufBuilder b(spec.seed);
    build_whisper(b, spec);
    if (!gguf_path.empty() && !b.write(gguf_path)) return false;
    return bin_path.empty() || write_whisper_bin_from(b, spec, bin_path);
}

void build_whisper_story(GgufBuilder & b, ggml_type matrix_type) {
    WhisperSpec spec;
    spec.matrix_type = matrix_type;
    spec.n_text_ctx = 48;
    spec.chain = whisper_story_chain(true);
    b.edit_tensors([](TensorSpec & t) {
        // Q8_0 packs values in blocks of 32 along a row, and the rows of a convolution kernel are
        // 3 long, so the kernels are stored as F16 instead.
        if (t.type == GGML_TYPE_Q8_0 && t.name.rfind("enc.conv", 0) == 0) t.type = GGML_TYPE_F16;
        return true;
    });
    build_whisper(b, spec);
}

// Maps each token to the one that should follow. After the transcribe token the text runs <|0.00|>
// hello world <|1.00|>, then <|1.02|> the cat <|2.50|> and end-of-text: two segments with a short
// gap. In the multilingual form the start token leads to a language, and that language has no
// successor here because the transcribe token is what continues the chain.
std::map<int32_t, int32_t> whisper_story_chain(bool multilingual) {
    const WhisperTokenIds t = whisper_token_ids(multilingual);
    const int32_t hello = whisper_piece_id(multilingual, " hello"), world = whisper_piece_id(multilingual, " world");
    const int32_t the = whisper_piece_id(multilingual, " the"), cat = whisper_piece_id(multilingual, " cat");
    std::map<int32_t, int32_t> c;
    if (multilingual) {
        c[t.sot] = t.first_language + 2;  // "de"
        c[t.transcribe] = t.ts(0.0);
    } else {
        c[t.sot] = t.ts(0.0);
    }
    // Without timestamps the first word follows the prompt directly, so this entry joins the same
    // chain one step later.
    c[t.no_timestamps] = hello;
    c[t.ts(0.0)] = hello;
    c[hello] = world;
    c[world] = t.ts(1.0);
    c[t.ts(1.0)] = t.ts(1.02);
    c[t.ts(1.02)] = the;
    c[the] = cat;
    c[cat] = t.ts(2.5);
    c[t.ts(2.5)] = t.eot;
    return c;
}

// Any geometry name other than "tiny" gives the 512-wide shape. With `tokens` at 0 there is no
// chain and the weights are random; otherwise the decoder is chained to emit that many text tokens
// between <|0.00|> and <|29.00|>, which fixes the decoding work for a benchmark. chain_values()
// drops links whose slot reaches d/2, 192 for "tiny" and 256 otherwise, so long chains do not fit.
WhisperSpec whisper_real_size(const std::string & geometry, int32_t tokens) {
    WhisperSpec s;
    s.multilingual = true;
    s.matrix_type = GGML_TYPE_F16;
    if (geometry == "tiny") {
        s.d = 384, s.heads = 6, s.enc_layers = 4, s.dec_layers = 4;
    } else {
        s.d = 512, s.heads = 8, s.enc_layers = 6, s.dec_layers = 6;
    }
    if (tokens > 0) {
        const WhisperTokenIds t = whisper_token_ids(true);
        const std::set<int32_t> suppressed(wt::k_whisper_multilingual_non_speech_tokens.begin(),
                                           wt::k_whisper_multilingual_non_speech_tokens.end());
        s.chain[t.sot] = t.first_language;  // detection finds "en"
        int32_t prev = t.ts(0.0);
        s.chain[t.transcribe] = prev;
        s.chain[t.no_timestamps] = 1000;
        int32_t id = 1000, made = 0;
        while (made < tokens) {
            // Ids on the suppress list cannot be chosen by a decoder that honours it, and one of
            // them would break the chain. They are passed over without counting towards `made`.
            if (suppressed.count(id)) {
                ++id;
                continue;
            }
            // With 3 tokens and no suppressed id in the way, the links are <|0.00|> to 1000, 1000
            // to 1001 and 1001 to 1002; `prev` is then 1002, which the line after the loop ties to
            // <|29.00|>.
            s.chain[prev] = id;
            prev = id++;
            ++made;
        }
        s.chain[prev] = t.ts(29.0);
        s.chain[t.ts(29.0)] = t.eot;
    }
    return s;
}

namespace {

WhisperSpec profile_spec(bool multilingual, const ProfileOptions & o) {
    WhisperSpec s = o.real_size ? whisper_real_size("base", 0) : WhisperSpec{};
    // Set after the spec is chosen, because whisper_real_size() always turns the flag on.
    s.multilingual = multilingual;
    s.seed = o.seed;
    return s;
}

// Registers a GGUF and a legacy profile for each kind of vocabulary. The legacy one has an empty
// build step and a write function of its own that takes the path. Both use profile_spec() with the
// same options, seed included, which is why their weights agree. `ml` is captured by value, since
// the functions are called after the loop has ended.
void register_whisper_profiles() {
    for (bool ml : {true, false}) {
        const std::string name = ml ? "whisper" : "whisper-en";
        const std::string what = ml ? "multilingual" : "English-only";
        register_profile({name, "whisper " + what + " GGUF (random weights; real_size: the base geometry)",
                          [ml](GgufBuilder & b, const ProfileOptions & o) { build_whisper(b, profile_spec(ml, o)); }});
        register_profile({name + "-bin", "whisper " + what + " legacy .bin file (the same weights as " + name + ")",
                          [](GgufBuilder &, const ProfileOptions &) {},
                          [ml](const std::string & path, const ProfileOptions & o) {
                              return write_whisper_pair(profile_spec(ml, o), "", path);
                          }});
    }
}

// The comma expression exists for its side effect: registration happens while the program's static
// objects are initialised, with no call from elsewhere.
const bool registered = (register_whisper_profiles(), true);

}  // namespace

}  // namespace modelwriter
