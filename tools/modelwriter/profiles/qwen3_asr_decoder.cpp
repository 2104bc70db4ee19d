/*
 * Writes the decoder's tensors in one pass: embedding, layers, final norm. No output matrix is
 * written, since the head is tied to the embedding. For a chain, the slot map ties the parts
 * together: a token's slot is its embedding dimension, and a successor's slot is also the index of
 * the feed-forward neuron that raises it. A pair that breaks the size limits is skipped without an
 * error.
 */
#include "profiles/qwen3_asr_decoder.h"

#include <cmath>
#include <map>
#include <random>
#include <string>

#include "profiles/random_tensors.h"

namespace modelwriter {

// Testing i + 1 keeps an empty path from wrapping the unsigned size. A path of fewer than two
// tokens gives no pairs, which write_decoder takes as a request for random weights.
std::vector<std::pair<int32_t, int32_t>> chain_path(const std::vector<int32_t> & path) {
    std::vector<std::pair<int32_t, int32_t>> v;
    for (size_t i = 0; i + 1 < path.size(); ++i) v.push_back({path[i], path[i + 1]});
    return v;
}

void write_decoder(GgufBuilder & b, const TinyDecoder & g) {
    const int64_t H = g.hidden, I = g.intermediate, hd = g.head_dim, V = g.vocab;
    const int64_t q_out = hd * g.heads, kv_out = hd * g.kv_heads;
    const bool chained = !g.chain.empty();
    std::map<int32_t, size_t> slot = chain_slots(g.chain);
    const size_t constant = static_cast<size_t>(H - 1);
    // Norm scale of a chained embedding (two entries of 1).
    const float r = std::sqrt(static_cast<float>(H) / 2.0f);

    auto ones = [&](const std::string & name, int64_t n) { write_ones(b, name, n); };
    auto mat = [&](const std::string & name, int64_t in, int64_t out, float scale, std::vector<float> values = {}) {
        TensorSpec s = random_spec(name, g.matrix, {in, out}, scale);
        s.values = std::move(values);
        b.tensor(s);
    };

    if (chained) {
        std::vector<float> emb(static_cast<size_t>(H * V), 0.0f);
        for (const auto & [tok, s] : slot) {
            if (tok < 0 || tok >= V || s >= constant) continue;
            // Rows are H long: with H = 128, token 5 in slot 0 sets elements 640 and 767.
            emb[static_cast<size_t>(tok) * H + s] = 1.0f;
            emb[static_cast<size_t>(tok) * H + constant] = 1.0f;
        }
        mat("dec.token_embd.weight", H, V, 1.0f, emb);
    } else {
        // A wide embedding spreads the tied head's logits.
        mat("dec.token_embd.weight", H, V, 1.0f);
    }
    for (uint32_t l = 0; l < g.layers; ++l) {
        const std::string p = std::string(g.layers_name) + "." + std::to_string(l) + ".";
        ones(p + "norm_attn.weight", H);
        ones(p + "norm_ffn.weight", H);
        mat(p + "attn.q.weight", H, q_out, 0.3f);
        mat(p + "attn.k.weight", H, kv_out, 0.3f);
        mat(p + "attn.v.weight", H, kv_out, 0.3f);
        if (chained) {
            // Zeroing this projection alone cancels attention, so q, k and v can stay random.
            mat(p + "attn.o.weight", q_out, H, 0.0f, std::vector<float>(static_cast<size_t>(q_out * H), 0.0f));
        } else {
            mat(p + "attn.o.weight", q_out, H, 0.5f);
        }
        if (g.qk_norm) {
            ones(p + "attn.q_norm.weight", hd);
            ones(p + "attn.k_norm.weight", hd);
        }
        if (!chained) {
            mat(p + "ffn.gate.weight", H, I, 0.3f);
            mat(p + "ffn.up.weight", H, I, 0.3f);
            mat(p + "ffn.down.weight", I, H, 0.5f);
            continue;
        }
        std::vector<float> gate(static_cast<size_t>(H * I), 0.0f), up(gate.size(), 0.0f), down(gate.size(), 0.0f);
        // A later layer with these weights would see the raised successor slot and start raising
        // that token's own successor too.
        if (l == 0) {
            const float G = 10.0f, gain = 4.0f;  // silu(10) is within 5e-4 of 10
            for (const auto & [a, c] : g.chain) {
                const size_t s = slot[a], t = slot[c];
                if (s >= constant || t >= constant || t >= static_cast<size_t>(I)) continue;
                // With H = 128, r is 8: the normalised constant reads 8, so the gate gives 8 * 10
                // / 8 = 10, the up row 1, and down returns 10 * 4 / 10 = 4. The gate opens for
                // every successor; only the up row tells tokens apart.
                gate[t * H + constant] = G / r;
                up[t * H + s] = 1.0f / r;
                down[t + static_cast<size_t>(I) * t] = gain / G;
            }
        }
        mat(p + "ffn.gate.weight", H, I, 0.0f, gate);
        mat(p + "ffn.up.weight", H, I, 0.0f, up);
        mat(p + "ffn.down.weight", I, H, 0.0f, down);
    }
    ones("dec.output_norm.weight", H);
}

}  // namespace modelwriter
