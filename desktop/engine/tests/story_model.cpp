#include "fixtures.h"
#include "modelwriter.h"
#include "profiles/parakeet_profile.h"

namespace engine_test {

void write_story_model(const std::filesystem::path & file) {
    namespace pk = modelwriter::parakeet;
    constexpr int kD = 16, kP = 8, kJ = 8, kV = 13, kE = 5, kBlank = 12;
    pk::Plan s;  // tiny TDT: d_model 16, predictor 8, joint 8, durations 0..4
    s.head = "tdt";

    // Predictor without memory: its output follows the embedding of the last
    // token (unit k for the k-th token of the story), zero at the start.
    const int story[] = {1, 2, 3, 4, 5, 7};
    std::vector<float> embed(kV * kP, 0.0f), wx(4 * kP * kP, 0.0f), bias(4 * kP, 0.0f);
    for (int k = 0; k < 6; ++k) embed[story[k] * kP + k] = 1.0f;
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
    for (int k = 0; k < 6; ++k) pred[(k + 1) * kP + k] = 1.0f;
    const int next[7] = {1, 2, 3, 4, 5, 7, kBlank};
    const int dur[7] = {2, 1, 1, 2, 1, 3, 4};
    std::vector<float> out((kV + kE) * kJ, 0.0f), out_b(kV + kE, 0.0f);
    for (int j = 0; j < 7; ++j) {
        out[next[j] * kJ + j] = 5.0f;
        out[(kV + dur[j]) * kJ + j] = 5.0f;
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

}  // namespace engine_test
