// The recurrent step of silero_vad, on the host: one LSTM cell step per
// frame over the transposed hidden weights, then ReLU, the linear head and
// the sigmoid. Sequential over frames, so it runs on the calling thread
// without a graph.
//
// Gates are ordered input, forget, cell, output (H each). The exponential is
// a single-precision polynomial (range reduction by ln 2, degree-5
// polynomial, 2^n built in the exponent bits), so every unit gives the same
// value whichever vector width computes it.
#pragma once

#include <cstdint>
#include <cstring>

namespace transcribe::silero_vad {

struct Model;
struct Session;

// e^a; a is clamped to [-87, 88].
inline float fast_exp(float a) {
    a = a < -87.0f ? -87.0f : (a > 88.0f ? 88.0f : a);
    // Round to nearest (ties to even) without a library call.
    const float n = (a * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
    const float r = a - n * 0.693359375f + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float y = p * r * r + r + 1.0f;
    const int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof scale);
    return y * scale;
}

inline float fast_sigmoid(float x) { return 1.0f / (1.0f + fast_exp(-x)); }

inline float fast_tanh(float x) {
    const float ax = x < 0.0f ? -x : x;
    const float e = fast_exp(-2.0f * ax);
    const float t = (1.0f - e) / (1.0f + e);
    return x < 0.0f ? -t : t;
}

// One frame: gates = gates_in + W_hh^T h (h of the previous frame), then the
// cell update of h and c in place; returns the speech probability.
// w_hh_t is H x 4H (row k: hidden unit k's weights for every gate); `gates`
// is 4H floats of scratch. 4H must be a multiple of 32.
float recurrent_step(const float * gates_in, const float * w_hh_t, const float * head_w, float head_b, int32_t H,
                     float * h, float * c, float * gates);

// Frames 0..n-1 of the session's input-gate batch, in order: advances the
// session's state and writes n probabilities (and the dump trace when on).
void decode_block(Session & s, const Model & m, int32_t n, float * probs);

}  // namespace transcribe::silero_vad
