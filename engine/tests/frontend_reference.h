// Plain double-precision references for the front-end tests: a direct DFT
// and deterministic test signals.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace frontend_ref {

constexpr double kPi = 3.14159265358979323846;

// cos and sin of 2 pi i / n, i in [0, n), in double.
inline void unit_circle(size_t n, std::vector<double> & c, std::vector<double> & s) {
    c.resize(n);
    s.resize(n);
    for (size_t i = 0; i < n; ++i) {
        const double a = 2.0 * kPi * static_cast<double>(i) / static_cast<double>(n);
        c[i] = std::cos(a);
        s[i] = std::sin(a);
    }
}

// Full forward DFT by the definition, X_k = sum_j x_j e^{-2 pi i jk/n},
// interleaved (re, im), for k in [0, n_out).
inline std::vector<double> dft(const std::vector<double> & x, size_t n_out) {
    const size_t n = x.size();
    std::vector<double> c, s;
    unit_circle(n, c, s);
    std::vector<double> out(2 * n_out);
    for (size_t k = 0; k < n_out; ++k) {
        double re = 0.0, im = 0.0;
        for (size_t j = 0; j < n; ++j) {
            const size_t idx = (j * k) % n;
            re += x[j] * c[idx];
            im -= x[j] * s[idx];
        }
        out[2 * k] = re;
        out[2 * k + 1] = im;
    }
    return out;
}

inline std::vector<double> dft(const std::vector<double> & x) { return dft(x, x.size()); }

// |X_k|^2 for k in [0, n/2].
inline std::vector<double> dft_power(const std::vector<double> & x) {
    const auto X = dft(x, x.size() / 2 + 1);
    std::vector<double> p(X.size() / 2);
    for (size_t k = 0; k < p.size(); ++k) {
        p[k] = X[2 * k] * X[2 * k] + X[2 * k + 1] * X[2 * k + 1];
    }
    return p;
}

// Speech-like test signal: two tones, a chirp and low noise (a fixed LCG,
// so every run sees the same samples).
// noise_level scales the noise (1: about -40 dB below the tones).
inline std::vector<float> test_signal(size_t n, int32_t sample_rate = 16000, uint32_t seed = 1, double noise_level = 1.0) {
    std::vector<float> x(n);
    uint32_t s = seed;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(s >> 8) / 16777216.0 - 0.5) * 0.02 * noise_level;
        const double t = static_cast<double>(i) / sample_rate;
        const double v = 0.3 * std::sin(2 * kPi * 440.0 * t) + 0.2 * std::sin(2 * kPi * 1870.0 * t) +
                         0.1 * std::sin(2 * kPi * (200.0 + 1500.0 * t) * t) + noise;
        x[i] = static_cast<float>(v);
    }
    return x;
}

// One sample of a good signal replaced by a value that is not a number.
struct BadSample {
    std::string label;
    size_t index;
    float value;
};

// `good` with the bad sample in its place.
inline std::vector<float> with_bad_sample(std::vector<float> good, const BadSample & bad) {
    good[bad.index] = bad.value;
    return good;
}

// |a - b| <= tol * max(1, |b|): relative for large values, absolute near 0.
inline bool close(double a, double b, double tol) { return std::fabs(a - b) <= tol * std::max(1.0, std::fabs(b)); }

}  // namespace frontend_ref
