/*
 * Transforms real single-precision input of any positive length into interleaved real and
 * imaginary parts. Even lengths split recursively into even and odd samples until the length is 1
 * or odd, and an odd remainder is summed directly at quadratic cost. Every level reads the same
 * full-length cosine and sine tables with a wider stride, so the table length must be a multiple
 * of the transform length. MixedRadixFft builds its tables once and forward() only reads them.
 */
#include "frontend/mixed_radix_fft.h"

#include <cmath>

namespace transcribe {

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr int32_t kMaxOddMatrix = 1024;  // 2 x 4 MiB of matrix at most

// Borrowed pointers, handed unchanged down the recursion; entry i of the first two tables belongs
// to the angle 2 pi i / len.
struct Tables {
    const float * cos_tab;
    const float * sin_tab;
    int64_t len;
    const float * odd_cos;  // optional matrix for the odd base length
    const float * odd_sin;
    int32_t odd;
};

void direct_dft(const float * in, int64_t stride, int32_t n, const Tables & tb, float * out) {
    if (tb.odd_cos != nullptr && n == tb.odd) {
        // Same products and the same summation order per output as the
        // loop below; only the memory layout differs.
        for (int32_t k = 0; k < 2 * n; ++k) {
            out[k] = 0.0f;
        }
        // Samples form the outer loop so that the inner one walks a contiguous matrix row; this
        // works because the matrix is symmetric in j and k.
        for (int32_t j = 0; j < n; ++j) {
            const float x = in[j * stride];
            const float * c = tb.odd_cos + static_cast<int64_t>(j) * n;
            const float * s = tb.odd_sin + static_cast<int64_t>(j) * n;
            for (int32_t k = 0; k < n; ++k) {
                out[2 * k] += x * c[k];
                out[2 * k + 1] -= x * s[k];
            }
        }
        return;
    }
    const int64_t s = tb.len / n;
    for (int32_t k = 0; k < n; ++k) {
        float re = 0.0f, im = 0.0f;
        const int64_t step = static_cast<int64_t>(k) * s;  // < len
        int64_t idx = 0;
        for (int32_t j = 0; j < n; ++j) {
            const float x = in[j * stride];
            re += x * tb.cos_tab[idx];
            im -= x * tb.sin_tab[idx];
            idx += step;
            // Both idx and step are below len, so one subtraction replaces a modulo. With len 400,
            // n 25 and k 24, step is 384 and idx runs 0, 384, 368.
            if (idx >= tb.len) {
                idx -= tb.len;
            }
        }
        out[2 * k] = re;
        out[2 * k + 1] = im;
    }
}

// Writes 2 * n floats to out, which must not overlap in: the first half's results are stored
// before the second half's samples are read.
void fft_strided(const float * in, int64_t stride, int32_t n, const Tables & tb, float * out) {
    if (n == 1) {
        out[0] = in[0];
        out[1] = 0.0f;
        return;
    }
    if (n % 2 != 0) {
        direct_dft(in, stride, n, tb, out);
        return;
    }
    const int32_t half = n / 2;
    const int64_t s = tb.len / n;
    // Even samples into out[0, n), odd samples into out[n, 2n); the combine
    // step then writes X_k over E_k and X_{k+n/2} over O_k.
    fft_strided(in, stride * 2, half, tb, out);
    fft_strided(in + stride, stride * 2, half, tb, out + n);
    for (int32_t k = 0; k < half; ++k) {
        const float c = tb.cos_tab[k * s];
        const float d = tb.sin_tab[k * s];
        // All four values are read before any is overwritten. The factor for k + n/2 is the
        // negative of the one for k, hence the subtractions below.
        const float er = out[2 * k], ei = out[2 * k + 1];
        const float orr = out[n + 2 * k], oi = out[n + 2 * k + 1];
        // O_k (c - i d)
        const float tr = orr * c + oi * d;
        const float ti = oi * c - orr * d;
        out[2 * k] = er + tr;
        out[2 * k + 1] = ei + ti;
        out[n + 2 * k] = er - tr;
        out[n + 2 * k + 1] = ei - ti;
    }
}

}  // namespace

void mixed_radix_fft_f32(const float * in, int32_t n, const float * cos_tab, const float * sin_tab,
                         int32_t table_len, float * out) {
    if (n < 1) {
        return;
    }
    fft_strided(in, 1, n, Tables{cos_tab, sin_tab, table_len, nullptr, nullptr, 0}, out);
}

MixedRadixFft::MixedRadixFft(int32_t n) {
    if (n < 1) {
        return;
    }
    n_ = n;
    cos_.resize(static_cast<size_t>(n));
    sin_.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        // Each angle is computed afresh in double precision, so rounding errors do not build up
        // along the table.
        const double a = kTwoPi * i / n;
        cos_[static_cast<size_t>(i)] = static_cast<float>(std::cos(a));
        sin_[static_cast<size_t>(i)] = static_cast<float>(std::sin(a));
    }
    odd_ = n;
    while (odd_ % 2 == 0) {
        odd_ /= 2;
    }
    // Length 400 halves down to 25 and gets a 25 x 25 matrix. A power of two ends at length 1 and
    // needs none; a larger odd part falls back to the table loop in direct_dft.
    if (odd_ > 1 && odd_ <= kMaxOddMatrix) {
        const int64_t s = n / odd_;
        const size_t sz = static_cast<size_t>(odd_) * static_cast<size_t>(odd_);
        odd_cos_.resize(sz);
        odd_sin_.resize(sz);
        for (int64_t j = 0; j < odd_; ++j) {
            for (int64_t k = 0; k < odd_; ++k) {
                // Picks the table entry the direct loop would reach: for n = 400, s = 16 and j = k
                // = 24, 9216 % 400 = 16. The product can exceed 32 bits, hence the int64_t
                // counters.
                const size_t idx = static_cast<size_t>((j * k * s) % n);
                odd_cos_[static_cast<size_t>(j * odd_ + k)] = cos_[idx];
                odd_sin_[static_cast<size_t>(j * odd_ + k)] = sin_[idx];
            }
        }
    }
}

void MixedRadixFft::forward(const float * in, float * out) const {
    if (n_ < 1) {
        return;
    }
    const Tables tb{cos_.data(), sin_.data(), n_, odd_cos_.empty() ? nullptr : odd_cos_.data(),
                    odd_sin_.empty() ? nullptr : odd_sin_.data(), odd_};
    fft_strided(in, 1, n_, tb, out);
}

}  // namespace transcribe
