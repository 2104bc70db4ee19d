// Kaldi filterbank front end: frame and LFR counts, stacking, CMVN, values
// against a double-precision pipeline, bad input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "frontend/kaldi_fbank.h"
#include "frontend_reference.h"

namespace {

using transcribe::KaldiFbankFrontend;
using transcribe::KaldiFbankParams;

KaldiFbankParams params(int32_t mels, int32_t lfr_m, int32_t lfr_n) {
    KaldiFbankParams p;
    p.num_mels = mels;
    p.lfr_m = lfr_m;
    p.lfr_n = lfr_n;
    // The stacked frame is exactly filled: 80 bands times 7 slots gives 560. Fields not set here
    // keep the defaults of the struct, and tests that change num_mels or lfr_m afterwards must
    // keep out_dim in step.
    p.out_dim = mels * lfr_m;
    return p;
}

// Plain filterbank frames (T x num_mels) in double, from the definition.
std::vector<double> reference_fbank(const KaldiFbankParams & p, const std::vector<float> & x, size_t * frames) {
    const size_t win = static_cast<size_t>(p.win_length), hop = static_cast<size_t>(p.hop_length);
    size_t N = 1;
    // The smallest power of two that holds the window: 400 gives 512 and 200 gives 256.
    while (N < win) {
        N *= 2;
    }
    // Only whole windows count: 4000 samples with a window of 400 and a hop of 160 give 3600 / 160
    // + 1 = 23 frames. The signal must hold at least one window, because the subtraction is
    // unsigned and would wrap.
    const size_t T = (x.size() - win) / hop + 1;
    *frames = T;
    auto mel = [](double f) { return 1127.0 * std::log(1.0 + f / 700.0); };
    auto hz = [](double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); };
    const double lo = mel(20.0), hi = mel(p.sample_rate / 2.0);
    // num_mels triangles need num_mels + 2 points, evenly spaced in mel from 20 Hz to half the
    // sample rate, and so num_mels + 1 steps.
    const double d = (hi - lo) / (p.num_mels + 1);
    std::vector<double> out(T * static_cast<size_t>(p.num_mels));
    for (size_t t = 0; t < T; ++t) {
        std::vector<double> f(win);
        double mean = 0;
        for (size_t j = 0; j < win; ++j) {
            // Upscaling brings samples in -1 to 1 to the range of 16-bit integers before anything
            // else is done to them.
            f[j] = x[t * hop + j] * (p.upscale_samples ? 32768.0 : 1.0);
            mean += f[j] / win;
        }
        // The mean of the frame is taken out before the pre-emphasis. The filter treats the first
        // sample differently, so swapping the two steps would change the result.
        for (double & v : f) {
            v -= mean;
        }
        // Runs from the end to the front so that f[j - 1] is still the unfiltered sample. It must
        // stop at 1: j is unsigned, and f[0] has no sample before it.
        for (size_t j = win - 1; j >= 1; --j) {
            f[j] -= 0.97 * f[j - 1];
        }
        // The first sample stands in for its own missing predecessor: f[0] - 0.97 * f[0]. This
        // comes after the loop, because f[1] needs the unfiltered f[0].
        f[0] *= 1 - 0.97;
        std::vector<double> frame(N, 0.0);
        for (size_t j = 0; j < win; ++j) {
            // A symmetric Hamming window, which divides by win - 1. A window of one sample would
            // give 0 / 0 and so gets the weight 1. The samples from win up to N stay zero.
            frame[j] = f[j] * (win == 1 ? 1.0 : 0.54 - 0.46 * std::cos(2 * frontend_ref::kPi * j / (win - 1)));
        }
        const auto power = frontend_ref::dft_power(frame);
        for (int32_t m = 0; m < p.num_mels; ++m) {
            // Left edge, centre and right edge of the band are three successive mel points turned
            // back into Hz, so neighbouring bands overlap by half.
            const double l = hz(lo + m * d), c = hz(lo + (m + 1) * d), r = hz(lo + (m + 2) * d);
            double s = 0;
            for (size_t k = 0; k <= N / 2; ++k) {
                const double fk = static_cast<double>(k) * p.sample_rate / N;
                // The weight rises linearly in Hz from l to c and falls from c to r. A bin exactly
                // on the centre takes the rising side and gets 1, and bins on an outer edge get 0.
                const double w = (fk > l && fk <= c) ? (fk - l) / (c - l) : (fk > c && fk < r) ? (r - fk) / (r - c) : 0.0;
                s += w * power[k];
            }
            // The floor keeps the logarithm finite when a band holds no energy.
            // SilenceSitsAtTheEnergyFloor checks the same number.
            out[t * static_cast<size_t>(p.num_mels) + static_cast<size_t>(m)] = std::log(std::max(s, 1.1920929e-07));
        }
    }
    return out;
}

TEST(KaldiFbank, ValuesMatchTheDoublePrecisionReference) {
    struct Case {
        std::string label;
        KaldiFbankParams p;
        std::vector<float> x;
    };
    auto upscaled = params(80, 1, 1);
    upscaled.upscale_samples = true;
    auto short_window = params(23, 1, 1);
    short_window.win_length = 200;
    short_window.hop_length = 80;
    // At 8000 Hz the upper band edge moves down to 4000 Hz while the window keeps its length in
    // samples.
    auto other_rate = params(40, 1, 1);
    other_rate.sample_rate = 8000;
    const Case cases[] = {
        {"80 bins", params(80, 1, 1), frontend_ref::test_signal(4000, 16000, 3, 1.0)},
        {"80 bins, upscaled", upscaled, frontend_ref::test_signal(4000, 16000, 4, 20.0)},
        {"23 bins, 200-sample window", short_window, frontend_ref::test_signal(3000, 16000, 5, 20.0)},
        {"8 kHz", other_rate, frontend_ref::test_signal(3000, 8000, 6, 20.0)},
    };
    for (const auto & c : cases) {
        KaldiFbankFrontend fe(c.p);
        // Checked first, because a front end with unusable parameters gives 0 frames and the real
        // cause would not show.
        ASSERT_EQ(fe.params_problem(), nullptr) << c.label;
        std::vector<float> out;
        const int32_t F = fe.compute(c.x.data(), c.x.size(), out);
        size_t T = 0;
        const auto ref = reference_fbank(c.p, c.x, &T);
        // The counts must agree before the values are compared, since the loop below indexes both
        // arrays by the size of the reference.
        ASSERT_EQ(static_cast<size_t>(F), T) << c.label;
        ASSERT_EQ(out.size(), ref.size()) << c.label;
        // Stops after five wrong values per case, so that a broken front end does not print
        // thousands of lines.
        int bad = 0;
        for (size_t i = 0; i < ref.size() && bad < 5; ++i) {
            if (!frontend_ref::close(out[i], ref[i], 1e-4)) {
                ADD_FAILURE() << c.label << ": frame " << i / c.p.num_mels << " bin " << i % c.p.num_mels << " got "
                              << out[i] << " want " << ref[i];
                ++bad;
            }
        }
    }
}

TEST(KaldiFbank, FrameAndLowFrameRateCounts) {
    struct Case {
        std::string label;
        size_t n;
        int32_t lfr_m, lfr_n;
        int32_t want;
    };
    // Plain frames first: (16000 - 400) / 160 + 1 = 98. Low frame rate output then has one frame
    // per lfr_n source frames, rounded up: 98 / 6 gives 17, 12 / 5 gives 3, and a single frame
    // still gives 1. Less than one window, or lfr_n = 0, gives none.
    const Case cases[] = {
        {"1 s, plain", 16000, 1, 1, 98},
        {"1 s, LFR 7/6", 16000, 7, 6, 17},
        {"one window", 400, 7, 6, 1},
        {"399 samples", 399, 7, 6, 0},
        {"empty", 0, 1, 1, 0},
        {"lfr_n 0", 16000, 7, 0, 0},
        {"LFR 5/5, 12 frames", 400 + 11 * 160, 5, 5, 3},
    };
    for (const auto & c : cases) {
        const auto p = params(80, c.lfr_m, c.lfr_n);
        KaldiFbankFrontend fe(p);
        const auto x = frontend_ref::test_signal(c.n);
        // Old content in the output must not survive. The size check below fails if compute()
        // appends, or leaves the three values in place when it returns 0.
        std::vector<float> out(3, 1.0f);
        EXPECT_EQ(fe.compute(x.data(), x.size(), out), c.want) << c.label;
        // Each output frame takes out_dim floats, so 17 stacked frames of 560 make 9520.
        EXPECT_EQ(out.size(), static_cast<size_t>(c.want) * static_cast<size_t>(p.out_dim)) << c.label;
    }
    EXPECT_EQ(KaldiFbankFrontend(params(80, 7, 6)).params().out_dim, 560);
}

// Output frame t stacks source frames t*lfr_n + k - (lfr_m - 1)/2, clamped
// to the first and last frame.
TEST(KaldiFbank, LowFrameRateStacksClampedSourceFrames) {
    const auto x = frontend_ref::test_signal(16000);
    std::vector<float> plain, stacked;
    const int32_t T = KaldiFbankFrontend(params(80, 1, 1)).compute(x.data(), x.size(), plain);
    ASSERT_EQ(T, 98);
    const int32_t F = KaldiFbankFrontend(params(80, 7, 6)).compute(x.data(), x.size(), stacked);
    ASSERT_EQ(F, 17);
    // Copies one plain frame of 80 bands. The next helper copies slot k of stacked frame f, where
    // a frame is 560 wide and each slot 80.
    auto source = [&](int32_t s) { return std::vector<float>(plain.begin() + s * 80, plain.begin() + (s + 1) * 80); };
    auto slot = [&](int32_t f, int32_t k) {
        const auto it = stacked.begin() + f * 560 + k * 80;
        return std::vector<float>(it, it + 80);
    };
    // For frame 0 the source index is k - 3, from -3 to 3, and the negative ones are clamped to
    // the first frame.
    const int32_t frame0[] = {0, 0, 0, 0, 1, 2, 3};
    for (int32_t k = 0; k < 7; ++k) {
        EXPECT_EQ(slot(0, k), source(frame0[k])) << "frame 0 slot " << k;
    }
    for (int32_t k = 0; k < 7; ++k) {
        // Frame 16 is centred on source frame 16 * 6 = 96, so its slots ask for 93 to 99. The last
        // source frame is 97, which therefore fills slots 4, 5 and 6.
        EXPECT_EQ(slot(16, k), source(std::min(96 - 3 + k, T - 1))) << "last frame slot " << k;
    }
    // Away from both ends nothing is clamped: the middle slot of frame 5 is source frame 5 * 6 + 3
    // - 3 = 30.
    EXPECT_EQ(slot(5, 3), source(30));
}

TEST(KaldiFbank, SilenceSitsAtTheEnergyFloor) {
    const std::vector<float> x(2000, 0.0f);
    std::vector<float> out;
    const int32_t F = KaldiFbankFrontend(params(80, 1, 1)).compute(x.data(), x.size(), out);
    ASSERT_GT(F, 0);
    for (float v : out) {
        // An exact comparison is possible: the power of silence is zero in each bin, so every band
        // takes the floor and the logarithm of the same float.
        ASSERT_EQ(v, std::log(1.1920929e-07f));
    }
}

TEST(KaldiFbank, CmvnShiftsThenScalesOnlyWhenAsked) {
    const auto x = frontend_ref::test_signal(8000);
    // Three slots of 20 bands make 60 output dimensions, and the shift and scale tables need one
    // entry for each of them, not one per band.
    auto p = params(20, 3, 2);
    std::vector<float> base;
    const int32_t F = KaldiFbankFrontend(p).compute(x.data(), x.size(), base);
    ASSERT_GT(F, 0);
    for (int32_t d = 0; d < p.out_dim; ++d) {
        // The values differ for each dimension, so a table read with the wrong index would show.
        p.cmvn_shift.push_back(-0.5f * d);
        p.cmvn_scale.push_back(1.0f + 0.01f * d);
    }
    std::vector<float> ignored, applied;
    KaldiFbankFrontend(p).compute(x.data(), x.size(), ignored);
    // The tables are filled but apply_cmvn is still off, so the output must be bit for bit the one
    // without tables.
    EXPECT_EQ(ignored, base);
    p.apply_cmvn = true;
    ASSERT_EQ(KaldiFbankFrontend(p).compute(x.data(), x.size(), applied), F);
    for (size_t i = 0; i < base.size(); ++i) {
        const size_t d = i % static_cast<size_t>(p.out_dim);
        // The shift is added before the scale is applied. At d = 10 the shift is -5 and the scale
        // 1.1, so a feature of 2 becomes (2 - 5) * 1.1 = -3.3; the other order would give -2.8.
        ASSERT_EQ(applied[i], (base[i] + p.cmvn_shift[d]) * p.cmvn_scale[d]) << i;
    }
}

TEST(KaldiFbank, BadInputGivesNoFrames) {
    KaldiFbankFrontend fe(params(80, 7, 6));
    const auto good = frontend_ref::test_signal(4000);
    // The bad samples sit at the first index, inside and at the last index of 4000, so the check
    // has to cover the whole signal.
    const frontend_ref::BadSample cases[] = {
        {"NaN", 100, std::numeric_limits<float>::quiet_NaN()},
        {"+inf", 3999, std::numeric_limits<float>::infinity()},
        {"-inf", 0, -std::numeric_limits<float>::infinity()},
    };
    for (const auto & c : cases) {
        const std::vector<float> x = frontend_ref::with_bad_sample(good, c);
        // Unlike MelFrontend::compute(), which leaves its output alone when it refuses, this front
        // end has to empty it. The five old values make that visible.
        std::vector<float> out(5, 1.0f);
        EXPECT_EQ(fe.compute(x.data(), x.size(), out), 0) << c.label;
        EXPECT_TRUE(out.empty()) << c.label;
    }
    std::vector<float> out(5, 1.0f);
    EXPECT_EQ(fe.compute(nullptr, 4000, out), 0);
    EXPECT_TRUE(out.empty());
    // The call before emptied the vector, so it is filled again to show that this refusal clears
    // it too.
    out.assign(5, 1.0f);
    // The buffer holds 4000 samples while the count says 2^40. The count itself must be refused,
    // because scanning the samples first would read past the buffer.
    EXPECT_EQ(fe.compute(good.data(), static_cast<size_t>(1) << 40, out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(KaldiFbank, HugeSamplesGiveFiniteFeatures) {
    std::vector<float> x(4000);
    for (size_t i = 0; i < x.size(); ++i) {
        // Close to the largest float, about 3.4e38. Squares do not fit a float, and neither do the
        // samples once multiplied by 32768, so the calculation needs a wider type or a limit to
        // stay finite.
        x[i] = (i % 5 < 2 ? 1.0f : -1.0f) * 3.0e38f;
    }
    for (bool upscale : {false, true}) {
        auto p = params(80, 7, 6);
        p.upscale_samples = upscale;
        std::vector<float> out;
        ASSERT_GT(KaldiFbankFrontend(p).compute(x.data(), x.size(), out), 0);
        for (float v : out) {
            ASSERT_TRUE(std::isfinite(v)) << "upscale " << upscale;
        }
    }
}

// Parameters a model file could carry that would divide by zero or write
// past an output frame: named, and no frames come out.
TEST(KaldiFbank, UnusableParametersAreNamedAndGiveNoFrames) {
    struct Case {
        std::string label;
        // Changes one thing in otherwise valid parameters of 80 bands with LFR 7/6, so the refusal
        // can be traced to that change.
        void (*edit)(KaldiFbankParams &);
    };
    const Case cases[] = {
        {"hop 0", [](KaldiFbankParams & p) { p.hop_length = 0; }},
        {"win 0", [](KaldiFbankParams & p) { p.win_length = 0; }},
        {"win absurd", [](KaldiFbankParams & p) { p.win_length = 1 << 30; }},
        {"num_mels 0", [](KaldiFbankParams & p) { p.num_mels = 0; }},
        {"sample_rate 0", [](KaldiFbankParams & p) { p.sample_rate = 0; }},
        {"lfr_m 0", [](KaldiFbankParams & p) { p.lfr_m = 0; }},
        {"lfr_n negative", [](KaldiFbankParams & p) { p.lfr_n = -1; }},
        {"out_dim below num_mels x lfr_m", [](KaldiFbankParams & p) { p.out_dim = p.num_mels * p.lfr_m - 1; }},
        {"CMVN too short",
         [](KaldiFbankParams & p) {
             // Only the shift table is too short, 10 entries for 560 dimensions. The scale has the
             // right length, so checking one of the two tables is not enough.
             p.apply_cmvn = true;
             p.cmvn_shift.assign(10, 0.0f);
             p.cmvn_scale.assign(static_cast<size_t>(p.out_dim), 1.0f);
         }},
        {"CMVN NaN",
         [](KaldiFbankParams & p) {
             // Both tables have the right length, so the values of the scale are the only thing
             // left to refuse.
             p.apply_cmvn = true;
             p.cmvn_shift.assign(static_cast<size_t>(p.out_dim), 0.0f);
             p.cmvn_scale.assign(static_cast<size_t>(p.out_dim), std::numeric_limits<float>::quiet_NaN());
         }},
    };
    const auto x = frontend_ref::test_signal(16000);
    for (const auto & c : cases) {
        auto p = params(80, 7, 6);
        c.edit(p);
        // The free function and the object must both name a problem. The front end is built from
        // the bad parameters all the same, so its constructor has to cope with values such as a
        // hop of 0.
        EXPECT_NE(transcribe::kaldi_fbank_params_problem(p), nullptr) << c.label;
        KaldiFbankFrontend fe(p);
        EXPECT_NE(fe.params_problem(), nullptr) << c.label;
        std::vector<float> out(2, 0.0f);
        EXPECT_EQ(fe.compute(x.data(), x.size(), out), 0) << c.label;
        EXPECT_TRUE(out.empty()) << c.label;
    }
    // A wider output frame than the stack is allowed; the tail stays zero.
    auto wide = params(10, 2, 1);
    // The stack fills 10 * 2 = 20 of the 25 places. Frames then lie 25 floats apart, and places 20
    // to 24 are the tail.
    wide.out_dim = 25;
    std::vector<float> out;
    const int32_t F = KaldiFbankFrontend(wide).compute(x.data(), x.size(), out);
    ASSERT_GT(F, 0);
    for (int32_t f = 0; f < F; ++f) {
        for (int32_t d = 20; d < 25; ++d) {
            // The row step must be out_dim, not num_mels * lfr_m, or the frames after the first
            // would be read at the wrong place.
            ASSERT_EQ(out[static_cast<size_t>(f) * 25 + static_cast<size_t>(d)], 0.0f);
        }
    }
}

TEST(KaldiFbank, FftLengthIsTheNextPowerOfTwo) {
    struct Case {
        int32_t win, want;
    };
    // A power of two is kept as it is (512 stays 512) and one sample more doubles it (513 gives
    // 1024). A window of one sample needs a transform of length 1.
    for (const Case c : {Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{400, 512}, Case{512, 512}, Case{513, 1024}}) {
        auto p = params(4, 1, 1);
        p.win_length = c.win;
        EXPECT_EQ(KaldiFbankFrontend(p).fft_length(), c.want) << c.win;
    }
}

}  // namespace
