// A tiny TDT parakeet model (d_model 16, predictor 8, joint 8, durations
// 0..4) whose decoder ignores the audio and says a fixed script: the
// predictor has no memory, so its output follows the embedding of the last
// token (unit k after the k-th token of the script, zero at the start), and
// the joint picks the next token and how many frames it lasts from that.
// Shared by the tests of every module that needs a model that speaks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <vector>

#include "modelwriter.h"
#include "profiles/parakeet_profile.h"

namespace engine_test {

// The blank token of the tiny vocabulary.
constexpr int kScriptBlank = 12;

// `said` are the tokens the decoder says in order; after j of them the joint
// picks `next[j]` for `frames[j]` frames (one entry more than `said`, for
// what follows the last token).
inline void write_script_model(const std::filesystem::path & file, std::span<const int> said, std::span<const int> next,
                               std::span<const int> frames) {
    namespace pk = modelwriter::parakeet;
    constexpr int kD = 16, kP = 8, kJ = 8, kV = 13, kE = 5;
    const int n = static_cast<int>(said.size());
    ASSERT_LE(n, kP);
    ASSERT_LT(n, kJ);
    ASSERT_EQ(next.size(), said.size() + 1);
    ASSERT_EQ(frames.size(), said.size() + 1);
    pk::Plan s;
    s.head = "tdt";

    std::vector<float> embed(kV * kP, 0.0f), wx(4 * kP * kP, 0.0f), bias(4 * kP, 0.0f);
    for (int k = 0; k < n; ++k) embed[said[k] * kP + k] = 1.0f;
    for (int i = 0; i < kP; ++i) {
        wx[(2 * kP + i) * kP + i] = 3.0f;  // cell candidate follows the input
        bias[i] = 20.0f;                   // input gate open
        bias[kP + i] = -20.0f;             // forget gate shut
        bias[3 * kP + i] = 20.0f;          // output gate open
    }
    // Joint unit 0 is on only at the start; unit k + 1 after the k-th token.
    std::vector<float> pred(kJ * kP, 0.0f), pred_b(kJ, 0.0f);
    pred_b[0] = 1.0f;
    for (int p = 0; p < kP; ++p) pred[0 * kP + p] = -5.0f;
    for (int k = 0; k < n; ++k) pred[(k + 1) * kP + k] = 1.0f;
    std::vector<float> out((kV + kE) * kJ, 0.0f), out_b(kV + kE, 0.0f);
    for (int j = 0; j <= n; ++j) {
        out[next[j] * kJ + j] = 5.0f;
        out[(kV + frames[j]) * kJ + j] = 5.0f;
    }
    out_b[kScriptBlank] = 0.5f;
    out_b[kV + 1] = 0.5f;
    s.values["pred.embed.weight"] = embed;
    s.values["pred.lstm.0.Wx"] = wx;
    s.values["pred.lstm.0.Wh"] = std::vector<float>(4 * kP * kP, 0.0f);
    s.values["pred.lstm.0.bias"] = bias;
    s.values["joint.enc.weight"] = std::vector<float>(kJ * kD, 0.0f);
    s.values["joint.enc.bias"] = std::vector<float>(kJ, 0.0f);
    s.values["joint.pred.weight"] = pred;
    s.values["joint.pred.bias"] = pred_b;
    s.values["joint.out.weight"] = out;
    s.values["joint.out.bias"] = out_b;

    modelwriter::GgufBuilder b(7);
    pk::build(b, s);
    ASSERT_TRUE(b.write(file.string()));
}

}  // namespace engine_test
