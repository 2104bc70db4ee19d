#include "speaking_model.h"

#include <gtest/gtest.h>

#include <vector>

#include "modelwriter.h"
#include "profiles/parakeet_profile.h"

namespace mcp_tools_test {

// A TDT decoder that ignores the audio: the predictor remembers which word
// of the sentence came last (unit k after the k-th word), and the joint
// picks the next word and how many frames it lasts from that; after the
// last word only blanks follow, four frames at a time.
//   word:      the  cat  sat
//   frame:     0    2    3
//   duration:  2    1    2
void write_speaking_model(const std::filesystem::path & file, bool silent) {
    namespace pk = modelwriter::parakeet;
    constexpr int kD = 16, kP = 8, kJ = 8, kV = 13, kE = 5, kBlank = 12;
    constexpr int kWords = 3;
    const int sentence[kWords] = {1, 2, 4};  // "▁the", "▁cat", "▁sat" of the tiny vocabulary
    int next[kWords + 1] = {1, 2, 4, kBlank};
    if (silent) next[0] = kBlank;  // a blank at the start: it never says a word
    int frames[kWords + 1] = {2, 1, 2, 4};
    if (silent) frames[0] = 4;

    pk::Plan s;
    s.head = "tdt";
    std::vector<float> embed(kV * kP, 0.0f), wx(4 * kP * kP, 0.0f), bias(4 * kP, 0.0f);
    for (int k = 0; k < kWords; ++k) embed[sentence[k] * kP + k] = 1.0f;
    for (int i = 0; i < kP; ++i) {
        wx[(2 * kP + i) * kP + i] = 3.0f;  // the cell follows the input
        bias[i] = 20.0f;                   // input gate open
        bias[kP + i] = -20.0f;             // forget gate shut
        bias[3 * kP + i] = 20.0f;          // output gate open
    }
    std::vector<float> pred(kJ * kP, 0.0f), pred_b(kJ, 0.0f);
    pred_b[0] = 1.0f;  // joint unit 0: nothing said yet
    for (int p = 0; p < kP; ++p) pred[p] = -5.0f;
    for (int k = 0; k < kWords; ++k) pred[(k + 1) * kP + k] = 1.0f;
    std::vector<float> out((kV + kE) * kJ, 0.0f), out_b(kV + kE, 0.0f);
    for (int j = 0; j <= kWords; ++j) {
        out[next[j] * kJ + j] = 5.0f;
        out[(kV + frames[j]) * kJ + j] = 5.0f;
    }
    out_b[kBlank] = 0.5f;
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

}  // namespace mcp_tools_test
