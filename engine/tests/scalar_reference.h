// Plain scalar pieces the families' reference tests build their encoders
// from, computed in double precision from a model's own weights, and the
// comparison of a graph's output against them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace engine_test {

using Vec = std::vector<double>;
using Frames = std::vector<Vec>;

// A tensor of any weight type, as doubles.
inline Vec weights(const ggml_tensor * t) {
    std::vector<char> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    std::vector<float> f(static_cast<size_t>(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(f.data(), raw.data(), raw.size());
    } else {
        ggml_get_type_traits(t->type)->to_float(raw.data(), f.data(), ggml_nelements(t));
    }
    return Vec(f.begin(), f.end());
}

// |got - want| <= atol + rtol |want| everywhere, no NaN; reports the worst
// entry.
inline void expect_close(const std::vector<float> & got, const std::vector<double> & want, double atol, double rtol,
                         const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double worst = 0;
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_FALSE(std::isnan(got[i])) << what << " NaN at " << i;
        const double excess = std::fabs(got[i] - want[i]) - (atol + rtol * std::fabs(want[i]));
        if (excess > worst) {
            worst = excess;
            at = i;
        }
    }
    EXPECT_EQ(worst, 0.0) << what << ": entry " << at << " got " << got[at] << " want " << want[at];
}

// Weights and biases of doubles or of floats.
template <class Weights = Vec>
Vec layer_norm(const Vec & x, const Weights & w, const Weights & b, double eps = 1e-5) {
    double mean = 0, var = 0;
    for (double v : x) mean += v;
    mean /= static_cast<double>(x.size());
    for (double v : x) var += (v - mean) * (v - mean);
    var /= static_cast<double>(x.size());
    Vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = (x[i] - mean) / std::sqrt(var + eps) * w[i] + b[i];
    return y;
}

inline Vec rms_norm(const Vec & x, const Vec & w, double eps) {
    double ss = 0;
    for (double v : x) ss += v * v;
    const double r = 1.0 / std::sqrt(ss / static_cast<double>(x.size()) + eps);
    Vec y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = x[i] * r * w[i];
    return y;
}

// y[o] = sum_i W[i + n_in o] x[i] + b[o] (b may be empty: n_out given; n_out
// 0: the size of b).
template <class Weights = Vec>
Vec affine(const Weights & W, const Weights & b, const Vec & x, size_t n_out = 0) {
    const size_t n_in = x.size();
    if (!n_out) n_out = b.size();
    Vec y(n_out);
    for (size_t o = 0; o < n_out; ++o) {
        double s = b.empty() ? 0.0 : b[o];
        for (size_t i = 0; i < n_in; ++i) s += W[i + n_in * o] * x[i];
        y[o] = s;
    }
    return y;
}

inline double silu(double x) { return x / (1.0 + std::exp(-x)); }

// GELU through the error function (not its tanh approximation).
inline double gelu(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

inline void softmax(Vec & s) {
    double mx = -1e300, z = 0;
    for (double v : s) mx = std::max(mx, v);
    for (double & v : s) z += (v = std::exp(v - mx));
    for (double & v : s) v /= z;
}

inline size_t argmax(const Vec & v) { return static_cast<size_t>(std::max_element(v.begin(), v.end()) - v.begin()); }

// The rows one after another.
inline std::vector<double> flat(const Frames & f) {
    std::vector<double> out;
    for (const auto & r : f) out.insert(out.end(), r.begin(), r.end());
    return out;
}

// `n` values drawn uniformly from [-scale, scale) by a 64-bit Mersenne
// twister seeded `seed`.
inline std::vector<float> uniform_values(size_t n, uint64_t seed, float scale) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (float & x : v) x = u(rng);
    return v;
}

// Speech-like audio at 16 kHz: four harmonics of base + step * seed Hz under
// an envelope of `envelope_hz`, plus noise drawn from `seed`.
inline std::vector<float> speech_audio(size_t n, uint64_t seed, double base_hz, double step_hz, double envelope_hz) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<float> noise(-0.01f, 0.01f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        double s = 0;
        for (int h = 1; h <= 4; ++h) s += std::sin(2 * M_PI * (base_hz + step_hz * seed) * h * t) / h;
        v[i] = static_cast<float>(0.2 * (0.6 + 0.4 * std::sin(2 * M_PI * envelope_hz * t)) * s) + noise(rng);
    }
    return v;
}

}  // namespace engine_test
