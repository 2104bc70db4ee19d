/*
 * Constructing a plan fills the bit-reversal and twiddle tables, and transforms afterwards only
 * read them, keeping their working values in the caller's scratch. For n of 4 or more,
 * complex_half runs radix-2 butterflies over n/2 points, then split_bin recombines mirrored bins
 * into the n/2 + 1 results. forward stores those bins and power their squared magnitudes. Lengths
 * 1 and 2 never touch the tables.
 */
#include "frontend/real_fft.h"

#include <cmath>

namespace transcribe {

namespace {
constexpr double kTwoPi = 6.283185307179586;
}

bool is_power_of_two(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

RealFft::RealFft(int32_t n) {
    if (!is_power_of_two(n)) {
        return;
    }
    n_ = n;
    half_ = n / 2;
    if (half_ < 2) {
        return;  // lengths 1 and 2 are written out by hand
    }
    int32_t bits = 0;
    while ((1 << bits) < half_) {
        ++bits;
    }
    bitrev_.resize(static_cast<size_t>(half_));
    for (int32_t i = 0; i < half_; ++i) {
        int32_t r = 0;
        for (int32_t b = 0; b < bits; ++b) {
            // Mirrors the low `bits` bits: with half_ = 8, i = 3 (011) maps to 6 (110).
            r |= ((i >> b) & 1) << (bits - 1 - b);
        }
        bitrev_[static_cast<size_t>(i)] = r;
    }
    // Stage with blocks of `len` points uses e^{-2 pi i k / len}, k < len/2.
    for (int32_t len = 2; len <= half_; len *= 2) {
        // Stage len adds len/2 entries, so it starts at index len/2 - 1. With half_ = 8 the stages
        // 2, 4 and 8 start at 0, 1 and 3.
        for (int32_t k = 0; k < len / 2; ++k) {
            const double a = kTwoPi * static_cast<double>(k) / static_cast<double>(len);
            stage_re_.push_back(std::cos(a));
            stage_im_.push_back(-std::sin(a));
        }
    }
    split_re_.resize(static_cast<size_t>(half_) + 1);
    split_im_.resize(static_cast<size_t>(half_) + 1);
    for (int32_t k = 0; k <= half_; ++k) {
        const double a = kTwoPi * static_cast<double>(k) / static_cast<double>(n_);
        split_re_[static_cast<size_t>(k)] = std::cos(a);
        split_im_[static_cast<size_t>(k)] = -std::sin(a);
    }
}

void RealFft::complex_half(const double * in, double * zr, double * zi) const {
    const int32_t h = half_;
    for (int32_t j = 0; j < h; ++j) {
        // Bit reversal is its own inverse, so scattering by r gives the same order as gathering
        // would. Because of the scatter, `in` must not overlap the scratch.
        const int32_t r = bitrev_[static_cast<size_t>(j)];
        zr[r] = in[2 * j];
        zi[r] = in[2 * j + 1];
    }
    // First stage (len 2) has the twiddle 1.
    for (int32_t s = 0; s < h; s += 2) {
        const double ar = zr[s], ai = zi[s], br = zr[s + 1], bi = zi[s + 1];
        zr[s] = ar + br;
        zi[s] = ai + bi;
        zr[s + 1] = ar - br;
        zi[s + 1] = ai - bi;
    }
    // Skips the single len 2 entry, which the loop above replaced by plain sums.
    const double * twr = stage_re_.data() + 1;
    const double * twi = stage_im_.data() + 1;
    for (int32_t len = 4; len <= h; len *= 2) {
        const int32_t hl = len / 2;
        for (int32_t s = 0; s < h; s += len) {
            double * ar = zr + s;
            double * ai = zi + s;
            double * br = zr + s + hl;
            double * bi = zi + s + hl;
            for (int32_t k = 0; k < hl; ++k) {
                const double tr = br[k] * twr[k] - bi[k] * twi[k];
                const double ti = br[k] * twi[k] + bi[k] * twr[k];
                // The lower half is written first because both results need the old ar and ai.
                br[k] = ar[k] - tr;
                bi[k] = ai[k] - ti;
                ar[k] += tr;
                ai[k] += ti;
            }
        }
        twr += hl;
        twi += hl;
    }
}

// Bin k of the real transform from the half-length complex transform zr, zi
// (the split step described in the header).
inline void RealFft::split_bin(const double * zr, const double * zi, int32_t k, double & xr, double & xi) const {
    const int32_t h = half_;
    // Bins 0 and h both pair Z_0 with itself, as Z repeats after h points. With h = 8, bin 3 pairs
    // with bin 5.
    const int32_t a = (k == h) ? 0 : k;
    const int32_t b = (k == 0) ? 0 : h - k;
    const double Ar = zr[a], Ai = zi[a];
    const double Br = zr[b], Bi = -zi[b];
    const double er = 0.5 * (Ar + Br), ei = 0.5 * (Ai + Bi);
    const double orr = 0.5 * (Ai - Bi), oi = 0.5 * (Br - Ar);
    const double wr = split_re_[static_cast<size_t>(k)], wi = split_im_[static_cast<size_t>(k)];
    // At k = 0 this reduces to Re Z_0 + Im Z_0, and at k = h to their difference, with xi zero up
    // to sign and rounding.
    xr = er + orr * wr - oi * wi;
    xi = ei + orr * wi + oi * wr;
}

void RealFft::forward(const double * in, double * re, double * im, double * scratch) const {
    if (n_ == 1) {
        re[0] = in[0];
        im[0] = 0.0;
        return;
    }
    if (n_ == 2) {
        re[0] = in[0] + in[1];
        re[1] = in[0] - in[1];
        im[0] = im[1] = 0.0;
        return;
    }
    if (n_ == 0) {
        return;
    }
    const int32_t h = half_;
    double * zr = scratch;
    double * zi = scratch + h;
    complex_half(in, zr, zi);
    for (int32_t k = 0; k <= h; ++k) split_bin(zr, zi, k, re[k], im[k]);
}

void RealFft::power(const double * in, double * out, double * scratch) const {
    if (n_ < 4) {
        double re[2], im[2];
        forward(in, re, im, scratch);
        // The n_ > 0 test matters for an empty plan, where k = 0 would otherwise read re[0] unset.
        for (int32_t k = 0; k <= n_ / 2 && n_ > 0; ++k) {
            out[k] = re[k] * re[k] + im[k] * im[k];
        }
        return;
    }
    const int32_t h = half_;
    double * zr = scratch;
    double * zi = scratch + h;
    complex_half(in, zr, zi);
    for (int32_t k = 0; k <= h; ++k) {
        double xr, xi;
        split_bin(zr, zi, k, xr, xi);
        out[k] = xr * xr + xi * xi;
    }
}

}  // namespace transcribe
