// The gigaam host decoders: the LSTM cell against a double reference, greedy
// RNN-T decoding (blank chunks, the per-frame symbol limit, ties) with a
// predictor that changes nothing, and the CTC collapse rules.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine_test_support.h"
#include "gigaam_fixture.h"

namespace gigaam_test {
namespace {

// One step on random weights and state, compared with the LSTM equations worked out in double. The
// stacked rows hold the gates in the order input, forget, candidate, output, and a decoder that
// mixed them up would miss the expected values.
TEST(GigaamLstm, StepMatchesDoubleReference) {
    const int32_t H = 6;
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto vec = [&](size_t n) {
        std::vector<float> v(n);
        for (float & x : v) x = u(rng);
        return v;
    };
    // The declarators are evaluated left to right, so the fixed seed gives each array the same
    // numbers on every run.
    const std::vector<float> x = vec(H), h = vec(H), c = vec(H), wx = vec(4 * H * H), wh = vec(4 * H * H), b = vec(4 * H);
    std::vector<float> h2(H), c2(H), gates(4 * H);
    gg::lstm_step(x.data(), h.data(), c.data(), wx.data(), wh.data(), b.data(), H, h2.data(), c2.data(), gates.data());
    auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
    for (int32_t j = 0; j < H; ++j) {
        double g[4];
        for (int q = 0; q < 4; ++q) {
            // Each gate owns H consecutive rows: with H = 6, gate 2 of cell 1 is row 13, whose
            // weights start at 13 * 6 = 78.
            const int r = q * H + j;
            g[q] = b[size_t(r)];
            for (int i = 0; i < H; ++i) g[q] += double(wx[size_t(r * H + i)]) * x[size_t(i)] + double(wh[size_t(r * H + i)]) * h[size_t(i)];
        }
        // The forget gate scales the old cell and the input gate scales the candidate; the output
        // gate enters only in the hidden state below.
        const double cn = sig(g[1]) * c[size_t(j)] + sig(g[0]) * std::tanh(g[2]);
        EXPECT_NEAR(c2[size_t(j)], cn, 1e-5) << j;
        EXPECT_NEAR(h2[size_t(j)], sig(g[3]) * std::tanh(cn), 1e-5) << j;
    }
}

// D = J = V classes: the joint's output is ReLU of the encoder frame itself,
// and the predictor (all zero) changes nothing, so a frame whose largest entry
// is a token keeps emitting it until the per-frame limit.
struct StatelessJoint {
    gg::GigaamHParams hp;
    gg::HostDecoderWeights w;
    explicit StatelessJoint(int32_t V) {
        const int32_t H = 3;
        hp.head_kind = gg::HEAD_RNNT;
        // Equal widths let both joint matrices be V x V identities, so the joint's scores keep the
        // layout of the encoder frame.
        hp.d_model = hp.joint_hidden = hp.joint_num_classes = hp.pred_vocab = V;
        hp.pred_hidden = H;
        hp.pred_n_layers = 1;
        auto eye = [V] {
            std::vector<float> m(size_t(V * V), 0.0f);
            for (int32_t i = 0; i < V; ++i) m[size_t(i * V + i)] = 1.0f;
            return m;
        };
        // The embedding is not zero, but the zero LSTM weights below cancel it.
        w.embed.assign(size_t(V * H), 0.5f);
        w.lstm_wx = {std::vector<float>(size_t(4 * H * H), 0.0f)};
        w.lstm_wh = w.lstm_wx;
        w.lstm_bias = {std::vector<float>(size_t(4 * H), 0.0f)};
        w.joint_enc_w = eye();
        w.joint_enc_b.assign(size_t(V), 0.0f);
        // Zero weights here drop the predictor's state from the joint, whatever tokens came
        // before.
        w.joint_pred_w.assign(size_t(V * H), 0.0f);
        w.joint_pred_b.assign(size_t(V), 0.0f);
        w.joint_out_w = eye();
        w.joint_out_b.assign(size_t(V), 0.0f);
    }
};

// T frames, all blank except the listed (frame, class) ones.
std::vector<float> frames_with(int32_t T, int32_t V, const std::vector<std::pair<int32_t, int32_t>> & marks) {
    std::vector<float> e(size_t(T * V), 0.0f);
    // The last class, V - 1, is the blank. Its 1.0 wins on a frame without marks and loses to a
    // mark's 2.0; both are positive, so ReLU leaves them as they are.
    for (int32_t t = 0; t < T; ++t) e[size_t(t * V + V - 1)] = 1.0f;
    for (const auto & [t, k] : marks) e[size_t(t * V + k)] = 2.0f;
    return e;
}

// Each case lists the marked frames and the expected tokens with their frames. As the scores never
// change within a frame, a marked frame yields exactly `max_symbols` copies of its token: mark
// {40, 2} with a limit of 10 gives ten 2s, all at frame 40.
TEST(GigaamRnnt, GreedyDecoding) {
    struct Case {
        const char * what;
        int32_t T, max_symbols;
        std::vector<std::pair<int32_t, int32_t>> marks;
        std::vector<int32_t> ids, frames;
    };
    // Parentheses matter: this is ten copies of 2 and ten of 40, while braces would make
    // two-element vectors.
    const std::vector<int32_t> ten2(10, 2), ten40(10, 40);
    const Case cases[] = {
        {"all blank over three chunks", 70, 10, {}, {}, {}},
        {"a token after a whole blank chunk hits the limit", 70, 10, {{40, 2}}, ten2, ten40},
        {"one symbol per frame", 70, 1, {{40, 2}, {41, 1}}, {2, 1}, {40, 41}},
        {"three symbols per frame", 70, 3, {{0, 1}, {69, 2}}, {1, 1, 1, 2, 2, 2}, {0, 0, 0, 69, 69, 69}},
    };
    const StatelessJoint j(4);
    for (const Case & c : cases) {
        const std::vector<float> enc = frames_with(c.T, 4, c.marks);
        // The stale 99s must be gone afterwards, which shows that the decoder replaces the
        // contents of its outputs and does not append.
        std::vector<int32_t> ids{99}, frames{99};
        EXPECT_EQ(gg::decode_rnnt_greedy(j.w, j.hp, enc.data(), c.T, c.max_symbols, ids, frames), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(ids, c.ids) << c.what;
        EXPECT_EQ(frames, c.frames) << c.what;
    }
    // Two tokens with equal top scores: the lower id.
    std::vector<float> enc = frames_with(1, 4, {{0, 2}, {0, 1}});
    // The frame is {0, 2, 2, 1}: classes 1 and 2 tie above the blank. The limit of one symbol
    // stops after the first pick.
    std::vector<int32_t> ids, frames;
    gg::decode_rnnt_greedy(j.w, j.hp, enc.data(), 1, 1, ids, frames);
    EXPECT_EQ(ids, std::vector<int32_t>{1});
}

// A CTC head with identity weights and zero bias, so the class scores are the encoder frame itself
// and a test picks each frame's label directly. The last class, V - 1, is the blank.
struct CtcHead {
    gg::GigaamHParams hp;
    gg::HostDecoderWeights w;
    explicit CtcHead(int32_t V) {
        hp.head_kind = gg::HEAD_CTC;
        hp.d_model = hp.head_feat_in = hp.head_num_classes = V;
        w.ctc_w.assign(size_t(V * V), 0.0f);
        for (int32_t i = 0; i < V; ++i) w.ctc_w[size_t(i * V + i)] = 1.0f;
        w.ctc_b.assign(size_t(V), 0.0f);
    }
};

// A token is emitted where a run of equal labels begins, and its frame is the first of that run. A
// blank ends a run: in "a a blank a" frame 1 repeats frame 0, and frame 3 counts as a new token.
TEST(GigaamCtc, CollapseRules) {
    const int32_t a = 0, b = 1, blank = 3;
    struct Case {
        const char * what;
        std::vector<int32_t> labels;
        std::vector<int32_t> ids, frames;
    };
    const Case cases[] = {
        {"a a blank a", {a, a, blank, a}, {a, a}, {0, 3}},
        {"a a a", {a, a, a}, {a}, {0}},
        {"a b a", {a, b, a}, {a, b, a}, {0, 1, 2}},
        {"blank only", {blank, blank}, {}, {}},
    };
    const CtcHead head(4);
    for (const Case & c : cases) {
        const int32_t T = int32_t(c.labels.size());
        std::vector<float> enc(size_t(T * 4), 0.0f);
        // One entry above zero per frame makes that label the clear maximum.
        for (int32_t t = 0; t < T; ++t) enc[size_t(t * 4 + c.labels[size_t(t)])] = 3.0f;
        std::vector<int32_t> ids, frames;
        EXPECT_EQ(gg::decode_ctc_greedy(head.w, head.hp, enc.data(), T, ids, frames), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(ids, c.ids) << c.what;
        EXPECT_EQ(frames, c.frames) << c.what;
    }
    // Equal top scores: the lower id.
    const std::vector<float> tie = {0.0f, 2.0f, 2.0f, 1.0f};
    std::vector<int32_t> ids, frames;
    gg::decode_ctc_greedy(head.w, head.hp, tie.data(), 1, ids, frames);
    EXPECT_EQ(ids, std::vector<int32_t>{1});
    // A single class is the blank: nothing is emitted.
    const CtcHead one(1);
    const std::vector<float> e1 = {1.0f, 1.0f};
    // `ids` still holds the 1 from the tie, so the empty result also shows that old output is
    // cleared.
    EXPECT_EQ(gg::decode_ctc_greedy(one.w, one.hp, e1.data(), 2, ids, frames), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(ids.empty());
}

// Invalid calls return INVALID_ARGUMENT; the first one also shows that old results are cleared
// when the call is refused.
TEST(GigaamCtc, RefusesBadInputAndMismatchedHead) {
    const CtcHead head(4);
    const std::vector<float> enc(8, 0.0f);
    std::vector<int32_t> ids{5}, frames{5};
    EXPECT_EQ(gg::decode_ctc_greedy(head.w, head.hp, nullptr, 2, ids, frames), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(gg::decode_ctc_greedy(head.w, head.hp, enc.data(), 0, ids, frames), TRANSCRIBE_STATUS_INVALID_ARGUMENT);

    CtcHead bad(4);
    // One bias value too few: 3 instead of 4, while the weights keep their 4 * 4 = 16 entries.
    bad.w.ctc_b.pop_back();
    LogCapture log;
    EXPECT_EQ(gg::decode_ctc_greedy(bad.w, bad.hp, enc.data(), 2, ids, frames), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // Comparing the whole list demands exactly one error, with the actual and expected sizes of
    // both arrays.
    EXPECT_EQ(log.errors(), std::vector<std::string>{
                                "gigaam decoder (ctc): host head shape mismatch (ctc_w=16 expected=16, ctc_b=3 expected=4)"});
}

}  // namespace
}  // namespace gigaam_test
