/*
 * Computes the constant tables of a log-mel front end: triangular filters spaced evenly on the mel
 * axis, a centred window, and the span of non-zero weights in a filterbank row. The filterbank
 * converts both frequency limits to mel, steps evenly there and converts the points back to hertz.
 * Nothing is kept between calls and sizes are not checked, so the code relies on positive sizes,
 * win_length <= n_fft and f_min < f_max.
 */
#include "frontend/mel_tables.h"

#include <algorithm>
#include <cmath>

namespace transcribe {

namespace {
constexpr double kTwoPi = 6.283185307179586;
constexpr double kLinearHzPerMel = 66.66666666666667;      // 200 / 3
constexpr double kLogStartMel = 14.999999999999998;        // 1000 Hz on the mel axis
constexpr double kLogStep = 0.06875177742094912;           // ln(6.4) / 27
}  // namespace

double slaney_hz_to_mel(double hz) {
    // Compared in single precision: 999.99999 rounds to 1000.0f and so takes the logarithmic
    // branch.
    if (static_cast<float>(hz) < 1000.0f) {
        return hz / kLinearHzPerMel;
    }
    return kLogStartMel + std::log(hz / 1000.0) / kLogStep;
}

double slaney_mel_to_hz(double mel) {
    if (mel < kLogStartMel) {
        return mel * kLinearHzPerMel;
    }
    return 1000.0 * std::exp((mel - kLogStartMel) * kLogStep);
}

std::vector<float> slaney_filterbank(int32_t sample_rate, int32_t n_fft, int32_t num_mels, float f_min, float f_max) {
    const int32_t n_bins = n_fft / 2 + 1;
    std::vector<float> fb(static_cast<size_t>(num_mels) * static_cast<size_t>(n_bins), 0.0f);
    const double mel_lo = slaney_hz_to_mel(f_min);
    const double mel_hi = slaney_hz_to_mel(f_max);
    std::vector<double> hz(static_cast<size_t>(num_mels) + 2);
    for (int32_t i = 0; i < num_mels + 2; ++i) {
        // Neighbouring bands share edges, so 128 bands need 130 points and 129 equal steps; i =
        // 129 lands on mel_hi.
        const double m = mel_lo + ((mel_hi - mel_lo) * i) / (num_mels + 1);
        hz[static_cast<size_t>(i)] = slaney_mel_to_hz(m);
    }
    for (int32_t m = 0; m < num_mels; ++m) {
        const double lo = hz[static_cast<size_t>(m)];
        const double mid = hz[static_cast<size_t>(m) + 1];
        const double hi = hz[static_cast<size_t>(m) + 2];
        // A triangle of base hi - lo and this height has area 1, so wide bands do not outweigh
        // narrow ones.
        const double area = 2.0 / (hi - lo);
        float * row = fb.data() + static_cast<size_t>(m) * static_cast<size_t>(n_bins);
        for (int32_t k = 0; k < n_bins; ++k) {
            const double f = static_cast<double>(sample_rate) * k / n_fft;
            const double up = (f - lo) / (mid - lo);
            const double down = (hi - f) / (hi - mid);
            // Outside the triangle one slope is negative; clamping it to exactly 0 is what lets
            // band_ranges find the edges.
            row[k] = static_cast<float>(std::max(0.0, std::min(up, down)) * area);
        }
    }
    return fb;
}

std::vector<double> analysis_window(const std::string & kind, int32_t n_fft, int32_t win_length) {
    std::vector<double> w(static_cast<size_t>(n_fft), 0.0);
    const int32_t offset = (n_fft - win_length) / 2;
    const double N = win_length;
    for (int32_t i = 0; i < win_length; ++i) {
        double v;
        if (kind == "hamming_periodic") {
            v = 0.54 - 0.46 * std::cos(kTwoPi * i / N);
        } else if (kind == "hann_periodic") {
            v = 0.5 - 0.5 * std::cos(kTwoPi * i / N);
        } else if (win_length == 1) {
            v = 1.0;
        } else {
            // Dividing by N - 1 brings both ends to zero, where the periodic kinds stop one step
            // short; length 1 would divide by zero, hence the branch above.
            v = 0.5 - 0.5 * std::cos(kTwoPi * i / (N - 1));
        }
        w[static_cast<size_t>(offset + i)] = v;
    }
    return w;
}

std::vector<BandRange> band_ranges(const std::vector<float> & filterbank, int32_t rows, int32_t cols) {
    std::vector<BandRange> ranges(static_cast<size_t>(std::max(rows, 0)));
    for (int32_t m = 0; m < rows; ++m) {
        const float * row = filterbank.data() + static_cast<size_t>(m) * static_cast<size_t>(cols);
        int32_t first = -1, last = -1;
        for (int32_t k = 0; k < cols; ++k) {
            if (row[k] != 0.0f) {
                if (first < 0) {
                    first = k;
                }
                last = k;
            }
        }
        if (first >= 0) {
            // Rounding down only takes in extra zero weights, so sums are unchanged: non-zero bins
            // 5 to 9 give first 4, end 10.
            ranges[static_cast<size_t>(m)] = BandRange{first & ~3, last + 1};
        }
    }
    return ranges;
}

}  // namespace transcribe
