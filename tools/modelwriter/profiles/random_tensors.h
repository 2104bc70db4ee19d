// Random weights for the profiles that write their tensors one by one: a
// tensor the builder fills at a scale, and norm scales near 1 (but not 1, so
// that a swapped scale and shift shows).
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "modelwriter.h"

namespace modelwriter {

// The spec of a tensor whose values the builder draws at `scale`.
inline TensorSpec random_spec(const std::string & name, ggml_type type, std::vector<int64_t> ne, float scale) {
    TensorSpec s;
    s.name = name;
    s.type = type;
    s.ne = std::move(ne);
    s.scale = scale;
    return s;
}

// t(name, type, ne[, scale]): a tensor of random values at `scale`
// (default_scale when left out).
struct RandomTensors {
    GgufBuilder & b;
    float default_scale = 0.1f;

    void operator()(const std::string & name, ggml_type type, std::vector<int64_t> ne) const {
        (*this)(name, type, std::move(ne), default_scale);
    }
    void operator()(const std::string & name, ggml_type type, std::vector<int64_t> ne, float scale) const {
        b.tensor(random_spec(name, type, std::move(ne), scale));
    }
};

// An F32 vector of n ones under `name`.
inline void write_ones(GgufBuilder & b, const std::string & name, int64_t n) {
    b.tensor(name, GGML_TYPE_F32, {n}, std::vector<float>(static_cast<size_t>(n), 1.0f));
}

// norm(name, n): an F32 vector of 1 + [-0.1, 0.1) drawn from a generator
// seeded `seed`.
class JitteredNorms {
public:
    JitteredNorms(GgufBuilder & b, uint64_t seed) : b_(b), rng_(static_cast<uint32_t>(seed)) {}

    void operator()(const std::string & name, int64_t n) {
        std::vector<float> v(static_cast<size_t>(n));
        for (float & x : v) x = 1.0f + jitter_(rng_);
        b_.tensor(name, GGML_TYPE_F32, {n}, v);
    }

private:
    GgufBuilder & b_;
    std::mt19937 rng_;
    std::uniform_real_distribution<float> jitter_{-0.1f, 0.1f};
};

// The pre-norm transformer blocks "<stem><l>." (the audio encoder's
// "enc.blocks.<l>." unless named) of a whisper-shaped stack of width d: each
// norm's scale by `norm` and its bias, the attention projections (the key
// without a bias unless `key_bias`) and the two feed-forward layers,
// matrices of `matrix` at `scale` and biases at t's default scale.
template <class Norm>
void write_encoder_blocks(const RandomTensors & t, Norm & norm, uint32_t layers, int64_t d, int64_t ff,
                          ggml_type matrix, float scale, bool key_bias, const std::string & stem = "enc.blocks.") {
    for (uint32_t l = 0; l < layers; ++l) {
        const std::string p = stem + std::to_string(l) + ".";
        norm(p + "norm_attn.weight", d);
        t(p + "norm_attn.bias", GGML_TYPE_F32, {d});
        for (const char * m : {"attn.q", "attn.k", "attn.v", "attn.out"}) {
            t(p + m + ".weight", matrix, {d, d}, scale);
            if (key_bias || std::string(m) != "attn.k") t(p + m + ".bias", GGML_TYPE_F32, {d});
        }
        norm(p + "norm_ffn.weight", d);
        t(p + "norm_ffn.bias", GGML_TYPE_F32, {d});
        t(p + "ffn.fc1.weight", matrix, {d, ff}, scale);
        t(p + "ffn.fc1.bias", GGML_TYPE_F32, {ff});
        t(p + "ffn.fc2.weight", matrix, {ff, d}, scale);
        t(p + "ffn.fc2.bias", GGML_TYPE_F32, {d});
    }
}

}  // namespace modelwriter
