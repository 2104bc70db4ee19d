#include "arch/silero_vad/decoder.h"

#include <cmath>

#include "arch/silero_vad/silero_vad.h"
#include "debug/transcribe_debug.h"

namespace transcribe::silero_vad {

namespace {
constexpr int32_t k_tile = 32;
}

// Compiled for AVX2+FMA and for the baseline; the loader picks the one this
// processor runs. Both fuse exactly the multiply-adds written as std::fma (the
// build turns the compiler's own fusing off for this file), so they agree bit
// for bit.
__attribute__((target_clones("fma", "default"))) float recurrent_step(const float * gates_in, const float * w_hh_t,
                                                                       const float * head_w, float head_b, int32_t H,
                                                                       float * h, float * c, float * gates) {
    const int32_t G = 4 * H;
    // 1. Gates from the previous hidden state, one tile of 32 gates at a time.
    for (int32_t g0 = 0; g0 < G; g0 += k_tile) {
        float acc[k_tile];
        for (int32_t j = 0; j < k_tile; ++j) acc[j] = gates_in[g0 + j];
        for (int32_t k = 0; k < H; ++k) {
            const float hk = h[k];
            const float * row = w_hh_t + static_cast<size_t>(k) * G + g0;
            for (int32_t j = 0; j < k_tile; ++j) acc[j] = std::fma(hk, row[j], acc[j]);
        }
        for (int32_t j = 0; j < k_tile; ++j) gates[g0 + j] = acc[j];
    }
    // 2. Cell update (vectorised over units), then the head's dot product
    //    over ReLU(h).
    for (int32_t k = 0; k < H; ++k) {
        const float i = fast_sigmoid(gates[k]);
        const float f = fast_sigmoid(gates[H + k]);
        const float g = fast_tanh(gates[2 * H + k]);
        const float o = fast_sigmoid(gates[3 * H + k]);
        c[k] = std::fma(f, c[k], i * g);
        h[k] = o * fast_tanh(c[k]);
    }
    float sum = 0.0f;
    for (int32_t k = 0; k < H; ++k) sum += head_w[k] * (h[k] > 0.0f ? h[k] : 0.0f);
    // 3. Probability.
    return fast_sigmoid(sum + head_b);
}

void decode_block(Session & s, const Model & m, int32_t n, float * probs) {
    const int32_t H = m.hp.lstm_hidden;
    const bool dump = debug::enabled();
    for (int32_t i = 0; i < n; ++i) {
        const float * gin = s.gates_in.data() + static_cast<size_t>(i) * 4 * H;
        probs[i] = recurrent_step(gin, m.w_hh_t.data(), m.head_w_host.data(), m.head_b_host, H, s.lstm_h.data(),
                                  s.lstm_c.data(), s.gates.data());
        if (dump) {
            s.trace.lstm_h.insert(s.trace.lstm_h.end(), s.lstm_h.begin(), s.lstm_h.end());
            s.trace.lstm_c.insert(s.trace.lstm_c.end(), s.lstm_c.begin(), s.lstm_c.end());
            s.trace.probs.push_back(probs[i]);
        }
    }
}

}  // namespace transcribe::silero_vad
