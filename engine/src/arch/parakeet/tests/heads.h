// Chosen head weights for the tiny vocabulary (ids: 1 "▁the", 2 "▁cat",
// 3 "s", 4 "▁sat", 5 "▁on", 7 "▁mat", 12 the blank; durations 0..4), so that
// one-hot encoder frames give planned tokens.
//
// TDT: encoder feature j picks a token and a duration index, the predictor
// is ignored:
//   j0: the, 2 frames   j1: cat, 1   j2: s, 1     j3: blank, 3
//   j4: sat, 1          j5: on, 0    j6: blank, 0 j7: mat, 4
// RNN-T: feature j (j < 4) picks token j + 1, unless the last emitted token is
// that token already (the predictor then votes for the blank).
// CTC: feature j (j < 4) picks token j + 1; an all-zero frame is the blank.
#pragma once

#include <vector>

#include "parakeet_fixture.h"

namespace parakeet_test {

constexpr int kD = 16, kP = 8, kJ = 8, kV = 13, kE = 5, kBlank = 12;

inline std::vector<float> frame(std::initializer_list<int> features) {
    std::vector<float> f(kD, 0.0f);
    for (int j : features) f[static_cast<size_t>(j)] = 1.0f;
    return f;
}

inline std::vector<float> frames(std::initializer_list<std::vector<float>> rows) {
    std::vector<float> out;
    for (const auto & r : rows) out.insert(out.end(), r.begin(), r.end());
    return out;
}

inline void tdt_head(pk::Plan & s) {
    s.head = "tdt";
    std::vector<float> enc(kJ * kD, 0.0f), out((kV + kE) * kJ, 0.0f), out_b(kV + kE, 0.0f);
    for (int j = 0; j < kJ; ++j) enc[j * kD + j] = 1.0f;
    const int token[kJ] = {1, 2, 3, kBlank, 4, 5, kBlank, 7};
    const int dur[kJ] = {2, 1, 1, 3, 1, 0, 0, 4};
    for (int j = 0; j < kJ; ++j) {
        out[token[j] * kJ + j] = 5.0f;
        out[(kV + dur[j]) * kJ + j] = 5.0f;
    }
    out_b[kBlank] = 0.5f;
    out_b[kV + 1] = 0.5f;
    s.values["joint.enc.weight"] = enc;
    s.values["joint.enc.bias"] = std::vector<float>(kJ, 0.0f);
    s.values["joint.pred.weight"] = std::vector<float>(kJ * kP, 0.0f);
    s.values["joint.pred.bias"] = std::vector<float>(kJ, 0.0f);
    s.values["joint.out.weight"] = out;
    s.values["joint.out.bias"] = out_b;
}

inline void rnnt_head(pk::Plan & s) {
    s.head = "rnnt";
    std::vector<float> embed(kV * kP, 0.0f), wx(4 * kP * kP, 0.0f), bias(4 * kP, 0.0f);
    for (int k = 1; k <= 4; ++k) embed[k * kP + (k - 1)] = 1.0f;
    for (int i = 0; i < kP; ++i) {
        wx[(2 * kP + i) * kP + i] = 3.0f;  // cell candidate follows the input
        bias[i] = 20.0f;                   // input gate open
        bias[kP + i] = -20.0f;             // forget gate shut: no memory
        bias[3 * kP + i] = 20.0f;          // output gate open
    }
    std::vector<float> enc(kJ * kD, 0.0f), pred(kJ * kP, 0.0f), out(kV * kJ, 0.0f), out_b(kV, 0.0f);
    for (int j = 0; j < 4; ++j) {
        enc[j * kD + j] = 1.0f;                 // unit j: encoder feature j
        pred[(4 + j) * kP + j] = 1.0f;          // unit 4 + j: last token was j + 1
        out[(j + 1) * kJ + j] = 5.0f;           // feature j votes for token j + 1 ...
        out[(j + 1) * kJ + (4 + j)] = -10.0f;   // ... unless that token was just emitted
    }
    out_b[kBlank] = 1.0f;
    s.values["pred.embed.weight"] = embed;
    s.values["pred.lstm.0.Wx"] = wx;
    s.values["pred.lstm.0.Wh"] = std::vector<float>(4 * kP * kP, 0.0f);
    s.values["pred.lstm.0.bias"] = bias;
    s.values["joint.enc.weight"] = enc;
    s.values["joint.enc.bias"] = std::vector<float>(kJ, 0.0f);
    s.values["joint.pred.weight"] = pred;
    s.values["joint.pred.bias"] = std::vector<float>(kJ, 0.0f);
    s.values["joint.out.weight"] = out;
    s.values["joint.out.bias"] = out_b;
}

inline void ctc_head(pk::Plan & s) {
    s.head = "ctc";
    std::vector<float> w(kV * kD, 0.0f), b(kV, 0.0f);
    for (int j = 0; j < 4; ++j) w[(j + 1) * kD + j] = 5.0f;
    b[kBlank] = 1.0f;
    s.values["head.ctc.weight"] = w;
    s.values["head.ctc.bias"] = b;
}

}  // namespace parakeet_test
