// The front ends' transforms against a direct DFT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "frontend/mixed_radix_fft.h"
#include "frontend/real_fft.h"
#include "frontend_reference.h"

namespace {

TEST(RealFft, PowerAndSpectrumMatchTheDirectDft) {
    // Powers of two down to the smallest lengths. For n = 1 the half spectrum has one bin (1 / 2 +
    // 1), and for n = 2 it has two.
    for (int32_t n : {1, 2, 4, 8, 16, 64, 512, 1024}) {
        std::vector<double> x(static_cast<size_t>(n));
        for (int32_t j = 0; j < n; ++j) {
            // A fixed mix of a sine, a cosine whose phase grows with the square of j, and a step
            // of period 3. It has no symmetry that could hide swapped or mirrored bins.
            x[static_cast<size_t>(j)] = std::sin(0.37 * j) + 0.25 * std::cos(2.1 * j * j) + (j % 3) * 0.1;
        }
        transcribe::RealFft fft(n);
        // A refused length would give size 0. The fatal check stops the test before the transform
        // is used with buffers sized for n.
        ASSERT_EQ(fft.size(), n);
        const auto want = frontend_ref::dft(x);
        const auto want_power = frontend_ref::dft_power(x);
        // The caller owns the work space. Both calls below use the same buffer one after the
        // other, so neither may expect to find anything in it.
        std::vector<double> scratch(fft.scratch_size());
        // A real signal's spectrum is fixed by bins 0 to n/2, so 1024 samples give 513 bins. The
        // sizes of im and power are read from re, which must be declared first.
        std::vector<double> re(static_cast<size_t>(n / 2 + 1)), im(re.size()), power(re.size());
        fft.forward(x.data(), re.data(), im.data(), scratch.data());
        fft.power(x.data(), power.data(), scratch.data());
        // A bin is a sum of n terms, so the allowed error grows with n, and for the power with n
        // squared. At n = 1024 that is about 1e-9 for the spectrum and 1e-5 for the power.
        const double scale = n;
        for (size_t k = 0; k < re.size(); ++k) {
            // The reference interleaves its parts: the real part of bin k is at 2k and the
            // imaginary part at 2k + 1.
            EXPECT_NEAR(re[k], want[2 * k], 1e-12 * scale) << "n " << n << " k " << k;
            EXPECT_NEAR(im[k], want[2 * k + 1], 1e-12 * scale) << "n " << n << " k " << k;
            EXPECT_NEAR(power[k], want_power[k], 1e-11 * scale * scale) << "n " << n << " k " << k;
        }
    }
}

TEST(RealFft, OtherLengthsGiveAnEmptyPlan) {
    // Zero, a negative length, an odd one, and two that are not powers of two, one of them (513)
    // just past a valid size. A caller tells a refused length by size() being 0.
    for (int32_t n : {0, -8, 3, 400, 513}) {
        EXPECT_EQ(transcribe::RealFft(n).size(), 0) << n;
    }
}

// Radix-2 levels over an odd direct transform, single precision; the tables
// may be longer than the transform (a sub-size of the front end's length).
TEST(MixedRadixFft, MatchesTheDirectDftForEveryFactorisation) {
    struct Case {
        // The table length must be a multiple of n. With n = 50 and a table of 400, the angle
        // 2*pi*k/50 is found at entry 8k.
        int32_t n, table_len;
    };
    // The lengths cover each kind of split: odd only (3, 5, 25), powers of two only (2, 8), and
    // mixed ones such as 12 = 4 * 3, 320 = 64 * 5 and 400 = 16 * 25.
    const Case cases[] = {{1, 1}, {2, 2}, {3, 3}, {5, 5}, {8, 8}, {12, 12}, {25, 25},
                          {100, 100}, {400, 400}, {50, 400}, {25, 400}, {320, 320}};
    for (const auto & c : cases) {
        std::vector<float> cs(static_cast<size_t>(c.table_len)), sn(cs.size());
        for (int32_t i = 0; i < c.table_len; ++i) {
            const double a = 2.0 * frontend_ref::kPi * i / c.table_len;
            cs[static_cast<size_t>(i)] = static_cast<float>(std::cos(a));
            sn[static_cast<size_t>(i)] = static_cast<float>(std::sin(a));
        }
        std::vector<float> x(static_cast<size_t>(c.n));
        std::vector<double> xd(x.size());
        for (int32_t j = 0; j < c.n; ++j) {
            x[static_cast<size_t>(j)] = static_cast<float>(std::sin(0.61 * j) + 0.5 * std::cos(0.05 * j * j));
            // The reference takes the sample after its rounding to float. Otherwise the rounding
            // of the input would count as an error of the transform.
            xd[static_cast<size_t>(j)] = x[static_cast<size_t>(j)];
        }
        // All n bins are written as pairs of real and imaginary part, not just the first half,
        // hence 2n floats.
        std::vector<float> out(2 * static_cast<size_t>(c.n));
        transcribe::mixed_radix_fft_f32(x.data(), c.n, cs.data(), sn.data(), c.table_len, out.data());
        const auto want = frontend_ref::dft(xd);
        // The error of a single-precision transform follows the largest component, not each bin's
        // own size, so the tolerance is taken from the peak. Below a peak of 1 it stays at 1e-5.
        double peak = 0.0;
        for (double v : want) {
            peak = std::max(peak, std::fabs(v));
        }
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_NEAR(out[i], want[i], 1e-5 * std::max(peak, 1.0)) << "n " << c.n << " index " << i;
        }
    }
}

// The fixed-length plan lays the odd direct DFT out as a matrix; it must
// give exactly the table form's results (same products, same order).
TEST(MixedRadixFft, PlanEqualsTheTableFormExactly) {
    // 3 * 1031 = 3093 is odd, so no radix-2 level applies and the whole length goes through the
    // direct transform. 1024 is the opposite case, with radix-2 levels only.
    for (int32_t n : {1, 2, 7, 25, 75, 320, 400, 1024, 3 * 1031}) {
        std::vector<float> cs(static_cast<size_t>(n)), sn(cs.size()), x(cs.size());
        for (int32_t i = 0; i < n; ++i) {
            const double a = 2.0 * frontend_ref::kPi * i / n;
            cs[static_cast<size_t>(i)] = static_cast<float>(std::cos(a));
            sn[static_cast<size_t>(i)] = static_cast<float>(std::sin(a));
            x[static_cast<size_t>(i)] = static_cast<float>(std::sin(0.3 * i) * std::exp(-0.001 * i));
        }
        std::vector<float> by_table(2 * static_cast<size_t>(n)), by_plan(by_table.size());
        transcribe::mixed_radix_fft_f32(x.data(), n, cs.data(), sn.data(), n, by_table.data());
        transcribe::MixedRadixFft plan(n);
        ASSERT_EQ(plan.size(), n);
        plan.forward(x.data(), by_plan.data());
        // Compared without a tolerance. Float sums depend on the order of their terms, so
        // reordering the additions in one of the two forms alone can break this.
        EXPECT_EQ(by_plan, by_table) << "n " << n;
    }
}

}  // namespace
