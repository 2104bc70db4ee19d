// Strided 1-D convolutions of a waveform front (the CPU node on oneDNN)
// against a scalar convolution in doubles: input lengths that leave samples
// past the last whole stride, a single output frame, more frames than one
// chunk of the node (a ragged last chunk), threads sharing the chunks, F16
// kernels, and the one-group normalisation of the input with its per-channel
// scale and shift, as the moonshine stem chains them.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "blocks/frame_conv.h"
#include "blocks_fixture.h"

namespace {

using blocks_test::Graph;
using blocks_test::Vec;
using transcribe::blocks::FrameActivation;
using transcribe::blocks::FrameConv;
using transcribe::blocks::FrameConvSpec;

// One row of the parameter table, driving both the graph and the scalar reference. The rows are
// filled by position, so the field order must match the table. L counts frames of IC values, and
// it must be at least K, because the frame count used with it does not hold for shorter inputs.
struct Case {
    const char * what;
    int64_t K, IC, OC, stride, L;
    FrameActivation act;
    bool bias, normalise;
    ggml_type kernel_type;
    int threads;
};

// x [IC, L] channels innermost; kernel [K, IC, OC]; -> [OC, OL] in doubles.
std::vector<double> reference(const Case & c, const Vec & x, const Vec & kernel, const Vec & bias, const Vec & scale,
                              const Vec & shift) {
    // The input is copied because normalisation rewrites it in place and the caller's vector also
    // feeds the graph.
    std::vector<double> in(x.begin(), x.end());
    // One mean and one variance cover every channel and frame together. Only the scale and shift
    // are per channel.
    if (c.normalise) {
        double mean = 0, var = 0;
        for (double v : in) mean += v;
        mean /= double(in.size());
        for (double v : in) var += (v - mean) * (v - mean);
        var /= double(in.size());
        for (int64_t t = 0; t < c.L; ++t)
            for (int64_t i = 0; i < c.IC; ++i) {
                double & v = in[size_t(t * c.IC + i)];
                v = (v - mean) / std::sqrt(var + 1e-5) * scale[size_t(i)] + shift[size_t(i)];
            }
    }
    // Integer division drops samples past the last whole stride. With L = 4620, K = 127 and stride
    // 64, 4493 / 64 gives 70, hence 71 frames, and the last 13 samples reach no output.
    const int64_t OL = (c.L - c.K) / c.stride + 1;
    std::vector<double> y(size_t(OL * c.OC));
    for (int64_t t = 0; t < OL; ++t)
        for (int64_t o = 0; o < c.OC; ++o) {
            double s = c.bias ? bias[size_t(o)] : 0.0;
            // The kernel is applied unflipped, its tap index running fastest, while the input has
            // channels innermost. With IC = 20 and stride 3, frame 2 at tap 1 reads input row 7,
            // values 140 to 159.
            for (int64_t i = 0; i < c.IC; ++i)
                for (int64_t k = 0; k < c.K; ++k)
                    s += double(kernel[size_t(k + c.K * (i + c.IC * o))]) * in[size_t((t * c.stride + k) * c.IC + i)];
            if (c.act == FrameActivation::tanh) s = std::tanh(s);
            // This is the exact GELU through erf, not the tanh approximation. With no activation
            // the sum passes unchanged.
            if (c.act == FrameActivation::gelu_erf) s = 0.5 * s * (1.0 + std::erf(s / std::sqrt(2.0)));
            y[size_t(t * c.OC + o)] = s;
        }
    return y;
}

TEST(FrameConv, FollowsTheScalarConvolution) {
    // The lengths are written as stride * (frames - 1) + K + leftover, so 3 * 150 + 7 + 2 gives
    // 151 frames with two samples unused.
    const Case cases[] = {
        {"waveform: one channel, kernel 127, stride 64, length past the last stride, 71 frames (two chunks)", 127, 1,
         24, 64, 64 * 70 + 127 + 13, FrameActivation::tanh, false, false, GGML_TYPE_F32, 1},
        {"same, chunks shared by 3 threads", 127, 1, 24, 64, 64 * 70 + 127 + 13, FrameActivation::tanh, false, false,
         GGML_TYPE_F32, 3},
        {"a single output frame", 127, 1, 16, 64, 127 + 63, FrameActivation::tanh, false, false, GGML_TYPE_F32, 2},
        {"normalised input, kernel 7, stride 3, bias, GELU, F16 kernel", 7, 20, 36, 3, 3 * 150 + 7 + 2,
         FrameActivation::gelu_erf, true, true, GGML_TYPE_F16, 2},
        {"normalised input of exactly the kernel", 7, 20, 12, 3, 7, FrameActivation::gelu_erf, true, true,
         GGML_TYPE_F32, 4},
        {"kernel 3, stride 2, bias, GELU, 129 frames over 2 threads", 3, 48, 40, 2, 2 * 128 + 3 + 1,
         FrameActivation::gelu_erf, true, false, GGML_TYPE_F32, 2},
        {"no activation", 5, 9, 17, 1, 200, FrameActivation::none, true, false, GGML_TYPE_F32, 1},
    };
    // One generator runs through all cases, so adding or reordering rows changes the data of those
    // after them.
    std::mt19937 rng(5);
    for (const Case & c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh graph per case matters because the fixture keeps one cgraph and would compute
        // earlier outputs again.
        Graph g;
        const Vec x = blocks_test::random_vec(rng, size_t(c.IC * c.L), 1.0f);
        // The reference must see the kernel after F16 rounding, or that rounding would count as
        // convolution error. Storing the rounded values as F16 again leaves them unchanged.
        const Vec kernel =
            blocks_test::round_trip(blocks_test::random_vec(rng, size_t(c.K * c.IC * c.OC), 0.3f), c.kernel_type);
        const Vec bias = blocks_test::random_vec(rng, size_t(c.OC), 0.5f);
        Vec scale = blocks_test::random_vec(rng, size_t(c.IC), 1.0f), shift = blocks_test::random_vec(rng, size_t(c.IC), 0.5f);
        // Scales move to about 0.5 to 2.5, so no channel is nearly cancelled, which would hide its
        // errors.
        for (float & s : scale) s += 1.5f;
        // The input far from zero mean and unit variance, so the normalisation counts.
        Vec shifted = x;
        for (float & v : shifted) v = v * 3.0f + 2.0f;
        const Vec & input = c.normalise ? shifted : x;

        FrameConvSpec spec;
        spec.kernel = g.tensor({c.K, c.IC, c.OC}, kernel, c.kernel_type);
        spec.bias = c.bias ? g.tensor({c.OC}, bias) : nullptr;
        spec.stride = int(c.stride);
        spec.activation = c.act;
        spec.normalise_input = c.normalise;
        std::string error;
        const auto conv = FrameConv::make(spec, error);
        ASSERT_TRUE(conv) << error;
        ggml_tensor * xt = g.tensor({c.IC, c.L}, input);
        ggml_tensor * out = c.normalise ? transcribe::blocks::frame_conv(g.ctx(), *conv, xt, g.tensor({c.IC}, scale),
                                                                         g.tensor({c.IC}, shift))
                                        : transcribe::blocks::frame_conv(g.ctx(), *conv, xt);
        // Fatal checks guard the null pointer and the shape before anything reads them. They end
        // the whole test, so later cases do not run.
        ASSERT_NE(out, nullptr);
        const int64_t OL = (c.L - c.K) / c.stride + 1;
        EXPECT_EQ(conv->out_frames(c.L), OL);
        ASSERT_EQ(out->ne[0], c.OC);
        ASSERT_EQ(out->ne[1], OL);
        const Vec got = g.compute({out}, c.threads);
        blocks_test::expect_close(got, reference(c, input, kernel, bias, scale, shift), 2e-5, 2e-5, c.what);
    }
}

// Every refusal here happens while building, so no graph is computed.
TEST(FrameConv, RefusesWhatDoesNotFit) {
    Graph g;
    std::mt19937 rng(2);
    FrameConvSpec spec;
    spec.kernel = g.tensor({7, 4, 6}, blocks_test::random_vec(rng, 7 * 4 * 6, 0.3f));
    spec.stride = 3;
    std::string error;
    const auto conv = FrameConv::make(spec, error);
    ASSERT_TRUE(conv) << error;
    // Plain truncating division would give (6 - 7) / 3 + 1 = 1 here, so inputs shorter than the
    // kernel need their own answer of 0.
    EXPECT_EQ(conv->out_frames(6), 0);
    const Vec six(4 * 6, 0.5f), seven(4 * 7, 0.5f), five_wide(5 * 7, 0.5f);
    EXPECT_EQ(transcribe::blocks::frame_conv(g.ctx(), *conv, g.tensor({4, 6}, six)), nullptr) << "shorter than the kernel";
    // Seven frames is the shortest accepted length, which ties the refusal above to the one
    // missing frame.
    EXPECT_NE(transcribe::blocks::frame_conv(g.ctx(), *conv, g.tensor({4, 7}, seven)), nullptr);
    EXPECT_EQ(transcribe::blocks::frame_conv(g.ctx(), *conv, g.tensor({5, 7}, five_wide)), nullptr) << "channels";
    // The input is the one just accepted, so only the scale and shift can cause the null.
    EXPECT_EQ(transcribe::blocks::frame_conv(g.ctx(), *conv, g.tensor({4, 7}, seven), g.tensor({4}, Vec(4, 1.0f)),
                                             g.tensor({4}, Vec(4, 0.0f))),
              nullptr)
        << "a scale for a convolution that does not normalise";

    FrameConvSpec bad = spec;
    // Q8_0 stores rows in blocks of 32 values, so the kernel is 32 long here instead of 7.
    bad.kernel = g.tensor({32, 4, 6}, blocks_test::random_vec(rng, 32 * 4 * 6, 0.3f), GGML_TYPE_Q8_0);
    EXPECT_FALSE(FrameConv::make(bad, error));
    bad = spec;
    // Five bias values cannot match six output channels.
    bad.bias = g.tensor({5}, Vec(5, 0.0f));
    EXPECT_FALSE(FrameConv::make(bad, error));
    bad = spec;
    bad.stride = 0;
    EXPECT_FALSE(FrameConv::make(bad, error));
}

}  // namespace
