// Plain scalar references of the model's encoder and decoder, written from
// the model's description and sharing no code with the graphs: double
// precision, ggml's weight layout (a matrix [n_in, n_out] maps x to
// y[o] = Σ_i W[i + n_in·o] x[i]), tensor values read from the model file.
#pragma once

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace reference {

using Vec = std::vector<double>;
using Weights = std::map<std::string, std::vector<float>>;

// Every tensor of a model file as floats (F32 and F16 only).
inline Weights read_weights(const std::string & path) {
    Weights out;
    ggml_context * meta = nullptr;
    gguf_init_params p = {/*no_alloc =*/false, &meta};
    gguf_context * g = gguf_init_from_file(path.c_str(), p);
    for (ggml_tensor * t = ggml_get_first_tensor(meta); t; t = ggml_get_next_tensor(meta, t)) {
        std::vector<float> v(ggml_nelements(t));
        if (t->type == GGML_TYPE_F32) std::memcpy(v.data(), t->data, v.size() * sizeof(float));
        if (t->type == GGML_TYPE_F16) ggml_fp16_to_fp32_row(static_cast<const ggml_fp16_t *>(t->data), v.data(), (int64_t) v.size());
        out[ggml_get_name(t)] = v;
    }
    gguf_free(g);
    ggml_free(meta);
    return out;
}

inline double half(double x) { return ggml_fp16_to_fp32(ggml_fp32_to_fp16(static_cast<float>(x))); }

inline Vec mat_vec(const std::vector<float> & W, const Vec & x, size_t n_in, size_t n_out, const std::vector<float> * b = nullptr,
                   size_t row_offset = 0) {
    Vec y(n_out);
    for (size_t o = 0; o < n_out; ++o) {
        double s = b ? (*b)[o] : 0.0;
        for (size_t i = 0; i < n_in; ++i) s += static_cast<double>(W[i + n_in * (o + row_offset)]) * x[i];
        y[o] = s;
    }
    return y;
}

// rms_norm over consecutive groups of `n` values, times w (per value of a group).
inline Vec rms(const Vec & x, const std::vector<float> & w, double eps, size_t n = 0) {
    if (n == 0) n = x.size();
    Vec y(x.size());
    for (size_t g0 = 0; g0 < x.size(); g0 += n) {
        double s = 0;
        for (size_t i = 0; i < n; ++i) s += x[g0 + i] * x[g0 + i];
        const double r = 1.0 / std::sqrt(s / n + eps);
        for (size_t i = 0; i < n; ++i) y[g0 + i] = x[g0 + i] * r * w[i];
    }
    return y;
}

// NEOX rotation of each head of `hd` values at position pos.
inline void rope(Vec & x, size_t hd, int pos, double theta) {
    for (size_t h0 = 0; h0 < x.size(); h0 += hd) {
        for (size_t i = 0; i < hd / 2; ++i) {
            const double f = pos * std::pow(theta, -2.0 * i / hd);
            const double a = x[h0 + i], b = x[h0 + i + hd / 2];
            x[h0 + i] = a * std::cos(f) - b * std::sin(f);
            x[h0 + i + hd / 2] = a * std::sin(f) + b * std::cos(f);
        }
    }
}

inline double silu(double x) { return x / (1.0 + std::exp(-x)); }
inline double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

inline void softmax(Vec & s) {
    double m = -INFINITY, z = 0;
    for (double v : s) m = std::max(m, v);
    for (double & v : s) z += (v = std::exp(v - m));
    for (double & v : s) v /= z;
}

}  // namespace reference
