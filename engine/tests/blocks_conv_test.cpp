// Convolution helpers, the relative shift, the implementation switches and
// the subsampling front against plain scalar convolutions.
#include <cstdlib>

#include "blocks/channel_last_conv.h"
#include "blocks/conv.h"
#include "blocks/pre_encode.h"
#include "blocks/switches.h"
#include "blocks_fixture.h"

namespace {

using namespace blocks_test;
namespace cf = transcribe::conformer;

// Scalar 2-D convolution over ggml layouts: in [W, H, IC, N], k [KW, KH, IC or
// 1 (depthwise), OC] -> [OW, OH, OC, N].
struct Shape {
    // Sizes run from the innermost ggml axis outwards, so element (x, y, c, n) sits at x + W * (y
    // + H * (c + C * n)).
    int W, H, C, N;
};
// Reference for the convolution tests. It sums in double and does not flip the kernel. A depthwise
// call needs OC equal to s.C, because the output channel index also picks the input channel. OWp
// and OHp hand the output size back to callers that compare shapes or chain stages.
std::vector<double> conv2d(const Vec & in, Shape s, const Vec & k, int KW, int KH, int OC, int s0, int s1, int p0,
                           int p1, int d0, int d1, bool depthwise, int * OWp = nullptr, int * OHp = nullptr) {
    // Integer division drops a last step that does not fit. Width 7 with kernel 3, stride 2,
    // padding 1 and dilation 1 gives (7 + 2 - 2 - 1) / 2 + 1 = 4.
    const int OW = (s.W + 2 * p0 - d0 * (KW - 1) - 1) / s0 + 1, OH = (s.H + 2 * p1 - d1 * (KH - 1) - 1) / s1 + 1;
    if (OWp) *OWp = OW;
    if (OHp) *OHp = OH;
    std::vector<double> out((size_t) OW * OH * OC * s.N, 0.0);
    for (int n = 0; n < s.N; ++n)
        for (int oc = 0; oc < OC; ++oc)
            for (int oy = 0; oy < OH; ++oy)
                for (int ox = 0; ox < OW; ++ox) {
                    double acc = 0;
                    // A depthwise output channel reads only the input channel of the same index,
                    // so this loop then runs once.
                    const int ic0 = depthwise ? oc : 0, ic1 = depthwise ? oc + 1 : s.C;
                    for (int ic = ic0; ic < ic1; ++ic)
                        for (int ky = 0; ky < KH; ++ky)
                            for (int kx = 0; kx < KW; ++kx) {
                                const int x = ox * s0 + kx * d0 - p0, y = oy * s1 + ky * d1 - p1;
                                // Cells in the padding count as zero, so skipping them leaves the
                                // sum right and keeps the read inside the input.
                                if (x < 0 || x >= s.W || y < 0 || y >= s.H) continue;
                                // A depthwise kernel has a third axis of size 1. Its channel index
                                // is therefore 0 and its channel stride 1, while ic still selects
                                // the input plane.
                                const int kc = depthwise ? 0 : ic;
                                const int kch = depthwise ? 1 : s.C;
                                acc += (double) k[kx + KW * (ky + KH * (kc + kch * oc))] *
                                       in[x + s.W * (y + s.H * (ic + s.C * n))];
                            }
                    out[ox + OW * (oy + OH * (oc + OC * n))] = acc;
                }
    return out;
}

// One kernel type and batch count. The name becomes the test suffix, so it has to be unique and
// made of characters googletest accepts.
struct Conv1dCase {
    const char * name;
    int N;
    ggml_type ktype;
    // Passed to expect_close for both of its tolerance arguments.
    double atol;
};

class Conv1d : public ::testing::TestWithParam<Conv1dCase> {};

// F32 kernels: F32 rounding only (1e-5). F16 kernels: im2col is F16 as well,
// so the input is rounded to F16 (step 4.9e-4 of values of order 1): 5e-3.
TEST_P(Conv1d, MatchesScalarConvolution) {
    const Conv1dCase cs = GetParam();
    // With dilation 2 the three taps span five samples, so the output length is (9 + 2 - 4 - 1) /
    // 2 + 1 = 4. Stride, padding and dilation together reach past both ends of the input.
    constexpr int K = 3, IC = 3, OC = 4, L = 9, S = 2, P = 1, DIL = 2;
    std::mt19937 rng(11);
    // The reference gets the same round-tripped kernel as the graph, so kernel rounding does not
    // show up as an error of the convolution.
    const Vec k = round_trip(random_vec(rng, K * IC * OC, 0.5f), cs.ktype);
    const Vec x = random_vec(rng, (size_t) L * IC * cs.N, 1.0f);
    Graph g;
    ggml_tensor * out = cf::conv_1d_f32(g.ctx(), g.tensor({K, IC, OC}, k, cs.ktype), g.tensor({L, IC, cs.N}, x), S, P, DIL);
    // A 1-D convolution is a 2-D one of height 1.
    int OW = 0;
    const auto want = conv2d(x, {L, 1, IC, cs.N}, k, K, 1, OC, S, 1, P, 0, DIL, 1, false, &OW);
    // The shape checks are fatal because the element-by-element comparison below means nothing if
    // the layouts differ.
    ASSERT_EQ(out->ne[0], OW);
    ASSERT_EQ(out->ne[1], OC);
    ASSERT_EQ(out->ne[2], cs.N);
    expect_close(g.compute({out}), want, cs.atol, cs.atol, cs.name);
}

INSTANTIATE_TEST_SUITE_P(Kernels, Conv1d,
                         ::testing::Values(Conv1dCase{"one_f32", 1, GGML_TYPE_F32, 1e-5},
                                           Conv1dCase{"two_f32", 2, GGML_TYPE_F32, 1e-5},
                                           Conv1dCase{"one_f16", 1, GGML_TYPE_F16, 5e-3},
                                           Conv1dCase{"two_f16", 2, GGML_TYPE_F16, 5e-3}),
                         [](const auto & info) { return std::string(info.param.name); });

TEST(Conv2d, ImToColF32MatchesScalarConvolution) {
    std::mt19937 rng(12);
    // Width and height differ, and so do the strides used below (2 and 1), so swapping the axes
    // changes the output shape: it must be 4 by 6.
    const Shape s{7, 6, 2, 2};
    const Vec k = random_vec(rng, 3 * 3 * 2 * 3, 0.5f), x = random_vec(rng, (size_t) s.W * s.H * s.C * s.N, 1.0f);
    for (ggml_type kt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        // The kernel is rounded anew for each type from the same k, so both rounds of the loop
        // test the same underlying weights.
        const Vec kr = round_trip(k, kt);
        Graph g;
        ggml_tensor * out = cf::conv_2d_f32(g.ctx(), g.tensor({3, 3, 2, 3}, kr, kt), g.tensor({7, 6, 2, 2}, x), 2, 1,
                                            1, 1, 1, 1);
        int OW = 0, OH = 0;
        const auto want = conv2d(x, s, kr, 3, 3, 3, 2, 1, 1, 1, 1, 1, false, &OW, &OH);
        EXPECT_EQ(out->ne[0], OW);
        EXPECT_EQ(out->ne[1], OH);
        expect_close(g.compute({out}), want, 1e-5, 1e-5, ggml_type_name(kt));  // im2col stays F32
    }
}

// Runs both depthwise implementations in one graph on the same input. They are not compared with
// each other: each has its own reference, because the direct one gets a kernel rounded to F16.
TEST(Conv2d, DepthwiseImToColAndDirectAgree) {
    std::mt19937 rng(13);
    const Shape s{7, 6, 3, 2};
    const Vec k = random_vec(rng, 3 * 3 * 3, 0.5f), x = random_vec(rng, (size_t) s.W * s.H * s.C * s.N, 1.0f);
    // Made from the unrounded kernel, so it fits only the F32 im2col result. Height 6 at stride 2
    // gives (6 + 2 - 2 - 1) / 2 + 1 = 3 rows.
    const auto want = conv2d(x, s, k, 3, 3, 3, 2, 2, 1, 1, 1, 1, true);
    Graph g;
    ggml_tensor * kt = g.tensor({3, 3, 1, 3}, k), * xt = g.tensor({7, 6, 3, 2}, x);
    ggml_tensor * a = cf::conv_2d_dw_f32(g.ctx(), kt, xt, 2, 2, 1, 1, 1, 1);
    ggml_tensor * b = cf::conv_2d_dw_direct_f32(g.ctx(), g.tensor({3, 3, 1, 3}, k, GGML_TYPE_F16), xt, 2, 2, 1, 1, 1, 1);
    // Computing a and b together returns the values of a, the first output. Those of b are read
    // afterwards through Graph::values, which therefore has to come after this call.
    expect_close(g.compute({a, b}), want, 1e-5, 1e-5, "im2col");
    expect_close(Graph::values(b), conv2d(x, s, round_trip(k, GGML_TYPE_F16), 3, 3, 3, 2, 2, 1, 1, 1, 1, true), 1e-5,
                 1e-5, "direct, F16 kernel cast to F32");
}

TEST(Conv1dDepthwise, OneBatchThroughImToColEqualsTwoThroughDirect) {
    std::mt19937 rng(14);
    constexpr int K = 5, C = 4, L = 11;
    const Vec k = random_vec(rng, K * C, 0.5f), x = random_vec(rng, L * C, 1.0f);
    // The batch is the outermost axis, so appending a copy of x makes a second batch with the same
    // content, and the expected output is simply repeated as well.
    Vec x2 = x;
    x2.insert(x2.end(), x.begin(), x.end());
    Graph g;
    ggml_tensor * kt = g.tensor({K, 1, C}, k);
    ggml_tensor * one = cf::conv_1d_dw_f32(g.ctx(), kt, g.tensor({L, C, 1}, x), 1, 2, 1);
    ggml_tensor * two = cf::conv_1d_dw_f32(g.ctx(), kt, g.tensor({L, C, 2}, x2), 1, 2, 1);
    // The stride 1, padding 2 and dilation 1 of the calls above appear here on the width axis.
    // Kernel 5 with padding 2 keeps the length at 11.
    const auto want = conv2d(x, {L, 1, C, 1}, k, K, 1, C, 1, 1, 2, 0, 1, 1, true);
    expect_close(g.compute({one, two}), want, 1e-5, 1e-5, "one batch");
    auto want2 = want;
    want2.insert(want2.end(), want.begin(), want.end());
    expect_close(Graph::values(two), want2, 1e-5, 1e-5, "two batches");
}

// Each value becomes x * scale + shift for its channel. The third element, 3, belongs to channel 1
// and gives 3 * 2 + 10 = 16; the last, 12, belongs to channel 2 and gives 12 * 3 + 20 = 56. The
// second batch uses the same factors.
TEST(BatchNorm, ScalesAndShiftsTheSecondAxis) {
    Graph g;
    const Vec x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // [T 2, C 3, 2]
    ggml_tensor * y = cf::fused_batch_norm(g.ctx(), g.tensor({2, 3, 2}, x), g.tensor({3}, {1, 2, 3}),
                                           g.tensor({3}, {0, 10, 20}));
    const std::vector<double> want = {1, 2, 16, 18, 35, 38, 7, 8, 28, 30, 53, 56};
    // Small integers are exact in F32, so zero tolerance is right here.
    expect_close(g.compute({y}), want, 0, 0, "batch norm");
}

TEST(RelShift, EntryIsTheRowOfItsDistance) {
    // a = 2b - 1 offsets per query: result (r, i) = x[r + b - 1 - i, i] for r < b.
    constexpr int b = 4, a = 2 * b - 1, c = 2;
    std::mt19937 rng(15);
    const Vec x = random_vec(rng, a * b * c, 1.0f);
    Graph g;
    // For query 0, column 0 must come from offset 3 and column 3 from offset 6; for query 3 the
    // same columns come from offsets 0 and 3.
    ggml_tensor * y = cf::rel_shift(g.ctx(), g.tensor({a, b, c, 1}, x));
    ASSERT_EQ(y->ne[0], a);
    ASSERT_EQ(y->ne[1], b);
    // The output keeps rows of length a, but only the first b columns are compared; the test makes
    // no demand on the rest. Equality is exact because the shift only moves values.
    const Vec got = g.compute({y});
    for (int h = 0; h < c; ++h)
        for (int i = 0; i < b; ++i)
            for (int r = 0; r < b; ++r)
                EXPECT_EQ(got[r + a * (i + b * h)], x[(r + b - 1 - i) + a * (i + b * h)]) << r << "," << i << "," << h;
}

// Checks three steps: reading the environment, combining a switch with a default, and choosing the
// pointwise path from a backend name.
TEST(ConvSwitches, ForcingBeatsForbiddingAndBackendDefaults) {
    using S = cf::ConvSwitch;
    // Each force/forbid pair of variables, read as the loader reads it.
    struct {
        // A null pointer means the variable stays unset, which is a different case from the empty
        // string. Both that and "0" must read as not given, and force wins when both are "1".
        const char * force;
        const char * forbid;
        S want;
    } pairs[] = {{nullptr, nullptr, S::Default}, {"1", nullptr, S::Force}, {nullptr, "1", S::Forbid},
                 {"1", "1", S::Force},           {"0", "0", S::Default},   {"", nullptr, S::Default}};
    // Force and forbid alternate: entries 0 and 1 belong to the pointwise switch, 2 and 3 to the
    // depthwise one. The indices below depend on this order.
    const char * const names[] = {"TRANSCRIBE_CONV_DIRECT_PW", "TRANSCRIBE_CONV_NO_DIRECT_PW",
                                  "TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW"};
    for (int pw = 0; pw < 2; ++pw) {
        for (auto r : pairs) {
            // All four are cleared before each row, so neither the previous row nor the caller's
            // environment can affect the result.
            for (const char * n : names) unsetenv(n);
            if (r.force) setenv(names[pw ? 0 : 2], r.force, 1);
            if (r.forbid) setenv(names[pw ? 1 : 3], r.forbid, 1);
            const cf::ConvSwitches got = transcribe::blocks::read_conv_switches();
            EXPECT_EQ(pw ? got.pointwise_matmul : got.depthwise_direct, r.want)
                << (pw ? "pw " : "dw ") << (r.force ? r.force : "-") << " " << (r.forbid ? r.forbid : "-");
            // The pair that was not set must stay at Default, which catches a reader that mixes up
            // the variable names.
            EXPECT_EQ(pw ? got.depthwise_direct : got.pointwise_matmul, S::Default);
        }
    }
    // The environment belongs to the whole process, so the variables are removed again before
    // other tests run.
    for (const char * n : names) unsetenv(n);

    // The default decides only when the switch is Default; Force and Forbid override it in either
    // direction.
    struct {
        S s;
        bool def;
        bool want;
    } rows[] = {{S::Default, true, true}, {S::Default, false, false}, {S::Force, false, true}, {S::Forbid, true, false}};
    for (auto r : rows) EXPECT_EQ(cf::resolve_conv_direct(r.s, r.def), r.want) << static_cast<int>(r.s) << " " << r.def;

    // With a Default switch, a null name and "CPU" choose the direct path and "Vulkan0" does not.
    // The last two rows show the switch overriding the name both ways.
    struct {
        const char * name;
        S s;
        bool want;
    } pw[] = {{nullptr, S::Default, true}, {"Vulkan0", S::Default, false}, {"CPU", S::Default, true},
              {"Vulkan0", S::Force, true}, {"CPU", S::Forbid, false}};
    for (auto r : pw) EXPECT_EQ(cf::detect_direct_pw(r.name, r.s), r.want) << (r.name ? r.name : "null");
}

// ---------------------------------------------------------------- subsampling front

constexpr int CH = 2, DM = 3;

// Weights of the front as plain vectors, with one bias per channel. The 9 * ch kernels are 3x3
// with a single input channel each, and the ch * ch ones are 1x1 and mix channels. They are kept
// outside any graph so that several graphs and the scalar reference can share them.
struct Front {
    int ch = CH;
    Vec c0, b0, c2, b2, c3, b3, c5, b5, c6, b6;
};

// The draws follow a fixed order from the caller's generator, so reordering them changes the test
// data.
Front make_front(std::mt19937 & rng, int ch = CH) {
    Front f;
    f.ch = ch;
    f.c0 = random_vec(rng, 9 * ch, 0.5f), f.b0 = random_vec(rng, ch, 0.1f);
    f.c2 = random_vec(rng, 9 * ch, 0.5f), f.b2 = random_vec(rng, ch, 0.1f);
    f.c3 = random_vec(rng, ch * ch, 0.5f), f.b3 = random_vec(rng, ch, 0.1f);
    f.c5 = random_vec(rng, 9 * ch, 0.5f), f.b5 = random_vec(rng, ch, 0.1f);
    f.c6 = random_vec(rng, ch * ch, 0.5f), f.b6 = random_vec(rng, ch, 0.1f);
    return f;
}

// Builds fresh tensors in g, so the view must not outlive that graph. out_in is the flattened
// width (bins times channels) the output layer expects; a caller may pass a wrong one on purpose.
cf::PreEncodeView front_view(Graph & g, const Front & f, int out_in) {
    const int ch = f.ch;
    cf::PreEncodeView v;
    v.conv0_w = g.tensor({3, 3, 1, ch}, f.c0, GGML_TYPE_F16), v.conv0_b = g.tensor({ch}, f.b0);
    v.conv2_w = g.tensor({3, 3, 1, ch}, f.c2), v.conv2_b = g.tensor({ch}, f.b2);
    v.conv3_w = g.tensor({1, 1, ch, ch}, f.c3, GGML_TYPE_F16), v.conv3_b = g.tensor({ch}, f.b3);
    v.conv5_w = g.tensor({3, 3, 1, ch}, f.c5), v.conv5_b = g.tensor({ch}, f.b5);
    v.conv6_w = g.tensor({1, 1, ch, ch}, f.c6, GGML_TYPE_F16), v.conv6_b = g.tensor({ch}, f.b6);
    // Constant weights are enough for tests that check only shapes. The stage test replaces this
    // layer with random weights.
    v.sub_out_w = g.tensor({out_in, DM}, Vec((size_t) out_in * DM, 0.01f));
    v.sub_out_b = g.tensor({DM}, Vec(DM, 0.0f));
    return v;
}

// Symmetric padding halves rounding up, so 100 frames go 50, 25, 13 and 128 bins go 64, 32, 16.
// Causal padding gives n / 2 + 1 per stage, so 100 frames go 51, 26, 14 and 128 bins go 65, 33,
// 17.
TEST(PreEncode, FrameAndBinCountsOfBothPaddings) {
    struct {
        bool causal;
        int T, T_out, F_out;
    } rows[] = {{false, 100, 13, 16}, {true, 100, 14, 17}, {false, 8, 1, 16}, {true, 8, 2, 17}};
    std::mt19937 rng(16);
    const Front f = make_front(rng);
    for (auto r : rows) {
        for (bool channel_last : {false, true}) {
            Graph g;
            cf::ConvPolicy pol;
            pol.causal_subsampling = r.causal;
            pol.conv0_direct = r.causal;  // both first-stage implementations
            pol.channel_last = channel_last;
            cf::PreEncodeValidMasks masks;
            ggml_tensor * mel = g.tensor({r.T, 128, 1, 1}, random_vec(rng, (size_t) r.T * 128, 1.0f));
            ggml_tensor * out = cf::build_pre_encode(g.ctx(), front_view(g, f, r.F_out * CH), mel, pol, "enc", nullptr, &masks);
            // Fatal, since the lines below read through out; building returns null when the widths
            // disagree.
            ASSERT_NE(out, nullptr) << r.causal << " " << r.T << " " << channel_last;
            EXPECT_EQ(out->ne[0], DM);
            EXPECT_EQ(out->ne[1], r.T_out) << r.causal << " " << r.T;
            ASSERT_NE(masks.valid_s1, nullptr);
            EXPECT_STREQ(ggml_get_name(masks.valid_s1), "pre_encode.valid_mask.s1");
            // The first mask has one entry per frame left after the first stage: for 100 frames,
            // 51 causal or 50 symmetric.
            EXPECT_EQ(masks.valid_s1->ne[1], r.causal ? r.T / 2 + 1 : (r.T + 1) / 2);
            EXPECT_STREQ(ggml_get_name(out), "enc.out");
        }
    }
}

// 128 bins shrink to 16, and with two channels the front delivers 32 features, while the output
// layer is built for 31. Both layouts must report this with the same text.
TEST(PreEncode, WidthMismatchNamesTheFamily) {
    std::mt19937 rng(17);
    const Front f = make_front(rng);
    for (bool channel_last : {false, true}) {
        Graph g;
        ggml_tensor * mel = g.tensor({100, 128, 1, 1}, Vec(100 * 128, 0.0f));
        cf::ConvPolicy pol;
        pol.channel_last = channel_last;
        // The capture must start before the call and be collected in the same round, because
        // googletest allows only one stderr capture at a time.
        testing::internal::CaptureStderr();
        EXPECT_EQ(cf::build_pre_encode(g.ctx(), front_view(g, f, 31), mel, pol, nullptr, "gigaam", nullptr), nullptr);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "gigaam encoder: pre_encode_in mismatch: F'*C=32 but out_w expects 31"),
                  std::string::npos)
            << channel_last;
    }
}

// The front against scalar stages: im2col, direct and channels-innermost
// paths, two batches, padding 1 or the causal padding 2 with its cuts, the
// frame masks multiplied in (one padded frame per stage), also after the
// depthwise stages; 18 channels run the vector loops and their remainder, 90
// the blocks of 16 channels, one vector of 8 and the remainder; 13 frames, and 2
// or 3 (one output frame, rows in the padding on both sides).
struct StagesCase {
    bool causal;
    int channels;
    // Also applies a frame mask after each depthwise stage, before the 1x1 convolution that
    // follows it.
    bool stage_masks;
    int frames = 13;
};

class PreEncodeStages : public ::testing::TestWithParam<StagesCase> {};

// Recomputes the whole front with the scalar helper, then builds it once per implementation and
// holds every output to that one result.
TEST_P(PreEncodeStages, MatchScalarStages) {
    const StagesCase sc = GetParam();
    const bool causal = sc.causal;
    const int C = sc.channels;
    const int p = causal ? 2 : 1;
    const int T = sc.frames;
    constexpr int M = 10, B = 2;
    std::mt19937 rng(18);
    const Front f = make_front(rng, C);
    const Vec mel = random_vec(rng, (size_t) T * M * B, 1.0f);
    // mel_t [M, T, 1, B]
    Vec melt((size_t) M * T * B);
    // The builder takes mel with time innermost, while the scalar stages need bins innermost, so
    // the two axes are swapped here.
    for (int b = 0; b < B; ++b)
        for (int t = 0; t < T; ++t)
            for (int m = 0; m < M; ++m) melt[m + M * (t + T * b)] = mel[t + T * (m + M * b)];
    // The bias goes to a whole W * H plane per channel. ReLU is left out after the depthwise
    // stages and applied after the first and the 1x1 convolutions.
    auto bias_relu = [](std::vector<double> & x, const Vec & bias, int plane, int C, int N, bool relu) {
        for (int n = 0; n < N; ++n)
            for (int c = 0; c < C; ++c)
                for (int i = 0; i < plane; ++i) {
                    double & e = x[i + plane * (c + C * n)];
                    e += bias[c];
                    if (relu) e = std::max(e, 0.0);
                }
    };
    // Zero the last frame (row) of batch 1 at every stage.
    auto mask_last = [](std::vector<double> & x, int W, int H, int C) {
        // The C * 1 term selects batch 1, so batch 0 stays whole and the data must hold two
        // batches.
        for (int c = 0; c < C; ++c)
            for (int w = 0; w < W; ++w) x[w + W * ((H - 1) + H * (c + C * 1))] = 0;
    };
    // Causal cut: columns from Wc and rows from Hc on become 0.
    auto cut = [](std::vector<double> & x, int W, int H, int C, int N, int Wc, int Hc) {
        // The array keeps its size and the cut cells become zero. To the next convolution they
        // look like padding, so the outputs that are kept do not change.
        for (int n = 0; n < C * N; ++n)
            for (int y = 0; y < H; ++y)
                for (int w = 0; w < W; ++w)
                    if (w >= Wc || y >= Hc) x[w + W * (y + H * n)] = 0;
    };
    int W1, H1, W2, H2, W3, H3;
    // Extents still valid after the causal cuts. They start at the input size and shrink with each
    // stage, whereas W1 to H3 are the full sizes of the arrays.
    int Wc = M, Hc = T;
    auto r = conv2d(melt, {M, T, 1, B}, round_trip(f.c0, GGML_TYPE_F16), 3, 3, C, 2, 2, p, p, 1, 1, false, &W1, &H1);
    bias_relu(r, f.b0, W1 * H1, C, B, true);
    mask_last(r, W1, H1, C);
    // The assignments inside the call carry the new extents on to later stages: 10 bins become 6,
    // and 13 frames become 7 although the convolution yields 8. The cut follows the bias, which
    // would otherwise fill the zeroed cells again.
    if (causal) cut(r, W1, H1, C, B, Wc = Wc / 2 + 1, Hc = Hc / 2 + 1);
    // conv2d takes a Vec but returns doubles, so each stage's result is copied into a Vec for the
    // next.
    r = conv2d(Vec(r.begin(), r.end()), {W1, H1, C, B}, f.c2, 3, 3, C, 2, 2, p, p, 1, 1, true, &W2, &H2);
    bias_relu(r, f.b2, W2 * H2, C, B, false);
    if (sc.stage_masks) mask_last(r, W2, H2, C);
    // A 1x1 kernel with stride 1 and no padding keeps W2 and H2, so no output size is asked for.
    r = conv2d(Vec(r.begin(), r.end()), {W2, H2, C, B}, round_trip(f.c3, GGML_TYPE_F16), 1, 1, C, 1, 1, 0, 0, 1, 1, false);
    bias_relu(r, f.b3, W2 * H2, C, B, true);
    mask_last(r, W2, H2, C);
    if (causal) cut(r, W2, H2, C, B, Wc = Wc / 2 + 1, Hc = Hc / 2 + 1);
    r = conv2d(Vec(r.begin(), r.end()), {W2, H2, C, B}, f.c5, 3, 3, C, 2, 2, p, p, 1, 1, true, &W3, &H3);
    bias_relu(r, f.b5, W3 * H3, C, B, false);
    if (sc.stage_masks) mask_last(r, W3, H3, C);
    r = conv2d(Vec(r.begin(), r.end()), {W3, H3, C, B}, round_trip(f.c6, GGML_TYPE_F16), 1, 1, C, 1, 1, 0, 0, 1, 1, false);
    bias_relu(r, f.b6, W3 * H3, C, B, true);
    mask_last(r, W3, H3, C);
    // The third cut is made by reading only Wo by Ho cells. For 13 causal frames that is 3 of the
    // 4 rows; W3 and H3 stay the strides for indexing r.
    const int Wo = causal ? Wc / 2 + 1 : W3, Ho = causal ? Hc / 2 + 1 : H3;
    const Vec out_w = random_vec(rng, (size_t) Wo * C * DM, 0.3f), out_b = random_vec(rng, DM, 0.1f);
    std::vector<double> want;
    for (int b = 0; b < B; ++b)
        for (int t = 0; t < Ho; ++t) {
            // Features are ordered with channels outside and bins inside. With Wo = 3, bin 2 of
            // channel 1 is feature 5. The graph has to flatten in the same order to match out_w.
            std::vector<double> feat(Wo * C);
            for (int c = 0; c < C; ++c)
                for (int w = 0; w < Wo; ++w) feat[c * Wo + w] = r[w + W3 * (t + H3 * (c + C * b))];
            auto y = mat_vec(out_w, feat, Wo * C, DM, &out_b);
            want.insert(want.end(), y.begin(), y.end());
        }

    // The channels-innermost kernels run with the vectors of this processor
    // and with the 8-float ones of processors without 512-bit vectors.
    enum class Path { ImToCol, Direct, ChannelLast, ChannelLast8 };
    // The vector width is a setting outside the graph, so the initial value is kept for the other
    // paths and put back after the loop.
    const bool wide = cf::channel_last::wide_vectors();
    for (Path path : {Path::ImToCol, Path::Direct, Path::ChannelLast, Path::ChannelLast8}) {
        const char * what = path == Path::ImToCol ? "im2col" : path == Path::Direct ? "direct"
                            : path == Path::ChannelLast ? "channel-last" : "channel-last, 8-float vectors";
        cf::channel_last::set_wide_vectors(path == Path::ChannelLast8 ? false : wide);
        Graph g;
        cf::ConvPolicy pol;
        pol.causal_subsampling = causal;
        pol.mask_depthwise_stages = sc.stage_masks;
        // One comparison sets all three flags, so the direct path switches the first, depthwise
        // and pointwise stages together.
        pol.conv0_direct = pol.pre_depthwise_direct = pol.pointwise_f32 = path == Path::Direct;
        pol.channel_last = path == Path::ChannelLast || path == Path::ChannelLast8;
        cf::PreEncodeView v = front_view(g, f, Wo * C);
        v.sub_out_w = g.tensor({Wo * C, DM}, out_w);
        v.sub_out_b = g.tensor({DM}, out_b);
        cf::PreEncodeValidMasks masks;
        ggml_tensor * out = cf::build_pre_encode(g.ctx(), v, g.tensor({T, M, 1, B}, mel), pol, nullptr, nullptr, &masks);
        ASSERT_NE(out, nullptr) << what;
        std::vector<ggml_tensor *> used = {masks.valid_s1, masks.valid_s2, masks.valid_s3};
        // The extent masks are expected only when depthwise masking is on; otherwise they must
        // stay null, as checked below.
        if (sc.stage_masks) used.insert(used.end(), {masks.extent_s2, masks.extent_s3});
        for (ggml_tensor * m : used) {
            ASSERT_NE(m, nullptr) << what;
            // The masks are graph inputs, so they must be filled before compute. One keeps a frame
            // and zero drops it.
            float * d = (float *) m->data;
            for (int64_t i = 0; i < ggml_nelements(m); ++i) d[i] = 1.0f;
            // The batch is the outermost axis, so the last element is the frame that mask_last
            // zeroes in the reference.
            d[ggml_nelements(m) - 1] = 0.0f;  // last frame of batch 1
        }
        if (!sc.stage_masks) {
            EXPECT_EQ(masks.extent_s2, nullptr) << what;
        }
        // F16 kernels meet F16 im2col copies of the input (ggml's 2-D
        // convolution) or F16-rounded activations: 5e-3.
        expect_close(g.compute({out}, 3), want, 5e-3, 5e-3, what);
    }
    cf::channel_last::set_wide_vectors(wide);
}

// The last two cases set the frame count; the others use the default of 13.
INSTANTIATE_TEST_SUITE_P(Padding, PreEncodeStages,
                         ::testing::Values(StagesCase{false, CH, false}, StagesCase{true, CH, false},
                                           StagesCase{true, 18, true}, StagesCase{false, 18, false},
                                           StagesCase{true, 90, true}, StagesCase{false, 90, false},
                                           StagesCase{true, 18, true, 3}, StagesCase{false, 18, false, 2}),
                         [](const auto & info) {
                             // Builds names such as causal_18_stagemasks_3frames. The frame count
                             // is needed to keep them unique, since two causal cases with 18
                             // channels differ in nothing else.
                             return std::string(info.param.causal ? "causal" : "symmetric") + "_" +
                                    std::to_string(info.param.channels) + (info.param.stage_masks ? "_stagemasks" : "") +
                                    "_" + std::to_string(info.param.frames) + "frames";
                         });

}  // namespace
