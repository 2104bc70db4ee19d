/*
 * Writes the decoder side of a moonshine-style file: vocabulary, metadata keys and block tensors,
 * plus optional weights that turn the decoder into a next-token table. chain_values returns those
 * weights by tensor name, and given_or_random puts them in place of random ones. The names built
 * there and in write_blocks must therefore match exactly, because a name that is not found
 * silently stays random.
 */
#include "profiles/moonshine_decoder.h"

#include <utility>

#include "profiles/qwen3_asr_decoder.h"
#include "profiles/random_tensors.h"

namespace modelwriter::moonshine_decoder {

// Each added piece is named after its own id. The three special pieces are present even when n is
// below 3.
std::vector<std::string> pieces(uint32_t n) {
    std::vector<std::string> v = {"<unk>", "<s>", "</s>"};
    for (uint32_t i = 3; i < n; ++i) v.push_back("\xE2\x96\x81w" + std::to_string(i));
    return v;
}

// The fixed ids 1 and 2 are the positions of "<s>" and "</s>" in pieces(); a list from elsewhere
// has to keep them there.
void write_raw_frontend_and_vocabulary(GgufBuilder & b, const std::vector<std::string> & pieces) {
    b.str("stt.frontend.type", "raw")
        .u32("stt.frontend.sample_rate", 16000)
        .str("tokenizer.ggml.model", "bpe")
        .strings("tokenizer.ggml.tokens", pieces)
        .u32("tokenizer.ggml.bos_token_id", 1)
        .u32("tokenizer.ggml.eos_token_id", 2);
}

void write_decoder_keys(GgufBuilder & b, const std::string & prefix, const DecoderKeys & k) {
    const std::string p = prefix + "decoder.";
    b.u32(p + "n_layers", k.layers).u32(p + "d_model", k.d).u32(p + "n_heads", k.heads);
    if (k.head_dim) b.u32(p + "head_dim", *k.head_dim);
    b.u32(p + "ffn_dim", k.ffn)
        .str(p + "activation", "silu")
        .u32(p + "vocab_size", k.vocab)
        .u32(p + "max_position_embeddings", k.max_positions)
        .u32(prefix + "bos_token_id", 1)
        .u32(prefix + "eos_token_id", 2)
        .u32(prefix + "pad_token_id", k.pad)
        .u32(prefix + "decoder_start_token_id", 1);
}

void given_or_random(GgufBuilder & b, const GivenValues & given, const std::string & name, ggml_type type,
                     std::vector<int64_t> ne, float scale) {
    TensorSpec s = random_spec(name, type, std::move(ne), scale);
    // Only the values change, while type and shape stay as asked, so a given vector must have as
    // many floats as ne multiplies out to.
    if (auto it = given.find(name); it != given.end()) s.values = it->second;
    b.tensor(s);
}

void write_blocks(const TensorFn & t, const OnesFn & ones, uint32_t layers, int64_t d, int64_t ffn, ggml_type matrix) {
    for (uint32_t l = 0; l < layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        ones(p + "norm_self.weight", d);
        // Block outputs outweigh the embedding, so the next token depends on
        // the context and the audio rather than repeating the current one.
        for (const char * m : {"self_attn.q.weight", "self_attn.k.weight", "self_attn.v.weight"}) {
            t(p + m, matrix, {d, d}, 0.3f);
        }
        t(p + "self_attn.out.weight", matrix, {d, d}, 1.0f);
        ones(p + "norm_cross.weight", d);
        for (const char * m : {"cross_attn.q.weight", "cross_attn.k.weight", "cross_attn.v.weight"}) {
            t(p + m, matrix, {d, d}, 0.3f);
        }
        t(p + "cross_attn.out.weight", matrix, {d, d}, 1.0f);
        ones(p + "norm_ffn.weight", d);
        // The block is gated: fc1 yields ffn values followed by ffn gates, and fc2 reads only the
        // ffn products.
        t(p + "ffn.fc1.weight", matrix, {d, 2 * ffn}, 0.3f);
        t(p + "ffn.fc1.bias", GGML_TYPE_F32, {2 * ffn}, 0.1f);
        t(p + "ffn.fc2.weight", matrix, {ffn, d}, 1.0f);
        t(p + "ffn.fc2.bias", GGML_TYPE_F32, {d}, 0.1f);
    }
}

std::map<std::string, std::vector<float>> chain_values(uint32_t width, uint32_t ffn, uint32_t vocab, uint32_t layers,
                                                       const std::vector<int32_t> & chain) {
    const size_t d = width, h = d / 2, f = ffn;
    std::vector<std::pair<int32_t, int32_t>> pairs;  // chain[a] follows a
    for (size_t a = 0; a < chain.size(); ++a) {
        if (chain[a] >= 0) pairs.emplace_back(static_cast<int32_t>(a), chain[a]);
    }
    std::map<int32_t, size_t> slot = chain_slots(pairs);
    std::map<std::string, std::vector<float>> v;
    std::vector<float> emb(d * vocab, 0.0f);
    for (const auto & [tok, s] : slot) {
        // A token needs two of the d positions, so with d = 64 only slots 0 to 31 fit. Others keep
        // an all-zero embedding.
        if (s >= h || tok < 0 || uint32_t(tok) >= vocab) continue;
        // The +1 and -1 sum to zero, so a layer norm's mean subtraction leaves the pattern intact.
        // Under the tied head a token scores 2 against itself and 0 against a token in another
        // slot.
        emb[size_t(tok) * d + s] = 1.0f;
        emb[size_t(tok) * d + s + h] = -1.0f;
    }
    v["dec.token_embd.weight"] = emb;
    const float gate = 10.0f;  // silu(10) is within 5e-4 of 10
    const float gain = 8.0f;
    for (uint32_t l = 0; l < layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        // With zero output matrices attention adds nothing, so neither the audio nor earlier
        // tokens can affect the next one.
        v[p + "self_attn.out.weight"] = std::vector<float>(d * d, 0.0f);
        v[p + "cross_attn.out.weight"] = std::vector<float>(d * d, 0.0f);
        std::vector<float> fc1(d * 2 * f, 0.0f), fc1_b(2 * f, 0.0f), fc2(f * d, 0.0f);
        // Only the first layer maps a token to its successor. If a second did too, a chain from a
        // to b to c would jump from a straight to c.
        if (l == 0) {
            for (size_t a = 0; a < chain.size(); ++a) {
                if (chain[a] < 0) continue;
                const size_t s = slot[static_cast<int32_t>(a)], t = slot[chain[a]];
                // Rows from f upwards are gates, so the row t + h for the negative half must lie
                // below f.
                if (s >= h || t >= h || t + h >= f) continue;
                fc1[t * d + s] = 1.0f;  // output row t reads input s
                fc1[(t + h) * d + s + h] = 1.0f;
            }
            // The gate rows have zero weights, so each gate equals its bias whatever the input.
            // fc2 then scales by 8 / 10 = 0.8, for a total gain of about 8, which lets the
            // successor outweigh the current token's embedding in the residual sum.
            for (size_t j = f; j < 2 * f; ++j) fc1_b[j] = gate;
            for (size_t k = 0; k < d && k < f; ++k) fc2[k * f + k] = gain / gate;
        }
        v[p + "ffn.fc1.weight"] = fc1;
        v[p + "ffn.fc1.bias"] = fc1_b;
        v[p + "ffn.fc2.weight"] = fc2;
        v[p + "ffn.fc2.bias"] = std::vector<float>(d, 0.0f);
    }
    return v;
}

}  // namespace modelwriter::moonshine_decoder
