// Mel scale, Slaney filterbank and analysis windows.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frontend/mel_tables.h"

namespace {

TEST(SlaneyMel, AnchorsOfTheScale) {
    struct Case {
        double hz, mel;
    };
    // Linear at 200/3 Hz per mel up to 1 kHz (mel 15), then 27 mels per
    // factor 6.4.
    const Case cases[] = {{0, 0}, {200.0 / 3.0, 1}, {500, 7.5}, {1000, 15}, {6400, 42}, {6400 * 6.4, 69}};
    // Each anchor is checked in both directions, so the two functions must also be inverses of
    // each other at these points.
    for (const auto & c : cases) {
        EXPECT_NEAR(transcribe::slaney_hz_to_mel(c.hz), c.mel, 1e-9) << c.hz;
        // The tolerance is relative above 1 Hz and absolute below it, as a relative one would be
        // zero at 0 Hz.
        EXPECT_NEAR(transcribe::slaney_mel_to_hz(c.mel), c.hz, 1e-7 * std::max(1.0, c.hz)) << c.mel;
    }
}

TEST(SlaneyFilterbank, TrianglesOfUnitAreaCentredOnTheMelPoints) {
    // The 257 bins are 16000 / 512 = 31.25 Hz apart.
    const int32_t sr = 16000, n_fft = 512, mels = 80, n_bins = n_fft / 2 + 1;
    const auto fb = transcribe::slaney_filterbank(sr, n_fft, mels, 0.0f, 8000.0f);
    ASSERT_EQ(fb.size(), static_cast<size_t>(mels) * n_bins);
    const double bin_hz = static_cast<double>(sr) / n_fft;
    // The lower edge is 0 Hz, which is 0 mel, so point i of the 82 band points is simply top * i /
    // 81. Another f_min would need an offset here.
    const double top = transcribe::slaney_hz_to_mel(8000.0);
    for (int32_t m = 0; m < mels; ++m) {
        const float * row = fb.data() + static_cast<size_t>(m) * n_bins;
        const double lo = transcribe::slaney_mel_to_hz(top * m / (mels + 1));
        const double mid = transcribe::slaney_mel_to_hz(top * (m + 1) / (mels + 1));
        const double hi = transcribe::slaney_mel_to_hz(top * (m + 2) / (mels + 1));
        double area = 0;
        int32_t peak = 0;
        for (int32_t k = 0; k < n_bins; ++k) {
            const double f = k * bin_hz;
            ASSERT_GE(row[k], 0.0f);
            if (f <= lo || f >= hi) {
                // Exactly zero on and outside the edges, not just small: band_ranges() looks for
                // non-zero weights, and a tiny leftover would widen a band's range.
                EXPECT_EQ(row[k], 0.0f) << "band " << m << " bin " << k;
            }
            // Sums weight times bin width, which approximates the area of the triangle in Hz.
            area += row[k] * bin_hz;
            if (row[k] > row[peak]) {
                peak = k;
            }
        }
        // The centre rarely falls on a bin, so the largest weight may be up to one bin (31.25 Hz)
        // away from it.
        EXPECT_LE(std::fabs(peak * bin_hz - mid), bin_hz) << "band " << m;
        // The limit is 250 Hz here. The narrow low bands cover only a few bins, and their sum can
        // be far from the true area.
        if (hi - lo > 8 * bin_hz) {  // wide enough for the sampled area to be close to 1
            EXPECT_NEAR(area, 1.0, 0.02) << "band " << m;
        }
    }
}

TEST(BandRanges, FirstAlignedDownToFourEndAfterLastNonZero) {
    const int32_t cols = 12;
    std::vector<float> fb(3 * cols, 0.0f);
    // Row 0 has weights at 5 and 9: the start is rounded down to 4 and the end is one past the
    // last, 10. Row 1 stays empty and gives the range 0 to 0. Row 2 has one weight in the last
    // column, 11, which gives 8 to 12.
    fb[0 * cols + 5] = 1;
    fb[0 * cols + 9] = 1;
    fb[2 * cols + 11] = 0.5f;
    const auto r = transcribe::band_ranges(fb, 3, cols);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].first, 4);
    EXPECT_EQ(r[0].end, 10);
    EXPECT_EQ(r[1].first, 0);
    EXPECT_EQ(r[1].end, 0);
    EXPECT_EQ(r[2].first, 8);
    EXPECT_EQ(r[2].end, 12);
}

TEST(AnalysisWindow, KindsLengthsAndCentring) {
    struct Case {
        const char * kind;
        int32_t n_fft, win;
        int32_t index;  // index inside the window
        double want;
    };
    const double pi = 3.14159265358979323846;
    // The symmetric Hann window is zero at both ends and reaches 1 at the middle of an odd length
    // (index 200 of 401). The periodic one divides by the full length, so index 200 of 400 is
    // already 1. A window of one sample must give 1, although its divisor win - 1 is zero.
    const Case cases[] = {
        {"hann_symmetric", 512, 400, 0, 0.0},
        {"hann_symmetric", 512, 400, 399, 0.0},
        {"hann", 512, 401, 200, 1.0},
        {"hamming", 512, 400, 0, 0.0},  // any other name is symmetric Hann
        {"hann_periodic", 400, 400, 200, 1.0},
        {"hann_periodic", 400, 400, 100, 0.5},
        {"hamming_periodic", 400, 400, 0, 0.08},
        {"hamming_periodic", 400, 400, 100, 0.54 - 0.46 * std::cos(pi / 2)},
        {"hann_symmetric", 8, 1, 0, 1.0},
    };
    for (const auto & c : cases) {
        const auto w = transcribe::analysis_window(c.kind, c.n_fft, c.win);
        ASSERT_EQ(w.size(), static_cast<size_t>(c.n_fft));
        // The window is centred in the FFT frame: 400 in 512 starts at 56. An odd difference puts
        // the extra zero on the right, so 401 in 512 starts at 55 and leaves 56 zeros after it.
        const int32_t off = (c.n_fft - c.win) / 2;
        EXPECT_NEAR(w[static_cast<size_t>(off + c.index)], c.want, 1e-12) << c.kind << " " << c.win << " " << c.index;
        for (int32_t i = 0; i < off; ++i) {
            // The margins must be exactly zero, or samples outside the window would leak into the
            // frame.
            ASSERT_EQ(w[static_cast<size_t>(i)], 0.0);
        }
        for (int32_t i = off + c.win; i < c.n_fft; ++i) {
            ASSERT_EQ(w[static_cast<size_t>(i)], 0.0);
        }
    }
}

}  // namespace
