/*
 * Turns a real frame into its spectrum by one of two routes. Power-of-two frames are copied into
 * split real and imaginary arrays, reordered, combined in place and interleaved into the caller's
 * buffer. Other lengths go through fft_radix2, which halves until the length is odd and sums that
 * part directly. The per-thread arrays keep old contents between calls, so each call fills what it
 * reads.
 */
#include "encoder/fft.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr float kMinusTwoPi = -6.2831855f;

void grow(std::vector<float> & v, size_t n) {
    if (v.size() < n) v.resize(n);
}

}  // namespace

void fft_radix2(float * values, int n, float * out) {
    if (n == 1) {
        out[0] = values[0];
        out[1] = 0.0f;
        return;
    }
    // An odd length cannot be halved, so it costs n² steps: n = 400 halves to 200, 100, 50, then
    // 16 direct sums of 25 points.
    if (n % 2 == 1) {
        for (int i = 0; i < n; ++i) {
            float re = 0.0f, im = 0.0f;
            for (int j = 0; j < n; ++j) {
                const float theta = (static_cast<float>(i) * kMinusTwoPi) * static_cast<float>(j) / static_cast<float>(n);
                re = std::fma(values[j], std::cos(theta), re);
                im = std::fma(values[j], std::sin(theta), im);
            }
            out[2 * i] = re;
            out[2 * i + 1] = im;
        }
        return;
    }
    const int h = n / 2;
    for (int i = 0; i < h; ++i) values[n + i] = values[2 * i];
    fft_radix2(values + n, h, out + 2 * n);
    for (int i = 0; i < h; ++i) values[n + i] = values[2 * i + 1];
    // The even half must be finished first: both halves share the scratch behind `values`, and the
    // even half's own sub-results spill into this output range.
    fft_radix2(values + n, h, out + 3 * n);
    const float * E = out + 2 * n;
    const float * O = out + 3 * n;
    for (int k = 0; k < h; ++k) {
        const float phi = (static_cast<float>(k) * kMinusTwoPi) / static_cast<float>(n);
        const float wr = std::cos(phi), wi = std::sin(phi);
        const float orr = O[2 * k], oi = O[2 * k + 1];
        const float tr = wr * orr - wi * oi, ti = wr * oi + wi * orr;
        out[2 * k] = E[2 * k] + tr;
        out[2 * k + 1] = E[2 * k + 1] + ti;
        out[2 * (k + h)] = E[2 * k] - tr;
        out[2 * (k + h) + 1] = E[2 * k + 1] - ti;
    }
}

void cohere_v2_fft(const float * frame, int n, float * out) {
    thread_local std::vector<float> re, im, scratch, result;
    if (n >= 1 && (n & (n - 1)) == 0) {
        grow(re, n);
        grow(im, n);
        std::copy(frame, frame + n, re.begin());
        std::fill(im.begin(), im.begin() + n, 0.0f);
        // r tracks j with its bits reversed by carrying from the top bit down: for n = 8, j = 1,
        // 2, 3 gives r = 4, 2, 6. Swapping only when j < r keeps a pair from being swapped back.
        for (int j = 1, r = 0; j < n; ++j) {
            int bit = n >> 1;
            for (; r & bit; bit >>= 1) r ^= bit;
            r ^= bit;
            if (j < r) {
                std::swap(re[j], re[r]);
                std::swap(im[j], im[r]);
            }
        }
        for (int len = 2; len <= n; len <<= 1) {
            const float ang = kMinusTwoPi / static_cast<float>(len);
            const float c = std::cos(ang), s = std::sin(ang);
            const int half = len / 2;
            for (int b = 0; b < n; b += len) {
                float wr = 1.0f, wi = 0.0f;
                for (int j = 0; j < half; ++j) {
                    const int a = b + j, z = b + j + half;
                    const float vr = wr * re[z] - wi * im[z];
                    const float vi = wr * im[z] + wi * re[z];
                    // The lower half is written first because it needs re[a] and im[a] before they
                    // change.
                    re[z] = re[a] - vr;
                    im[z] = im[a] - vi;
                    re[a] = re[a] + vr;
                    im[a] = im[a] + vi;
                    const float nr = wr * c - wi * s;
                    wi = wr * s + wi * c;
                    wr = nr;
                }
            }
        }
        for (int k = 0; k < n; ++k) {
            out[2 * k] = re[k];
            out[2 * k + 1] = im[k];
        }
        return;
    }
    grow(scratch, 4 * static_cast<size_t>(n));
    grow(result, 8 * static_cast<size_t>(n));
    std::copy(frame, frame + n, scratch.begin());
    fft_radix2(scratch.data(), n, result.data());
    // Only the first 2n floats are the spectrum; the rest are sub-results.
    std::copy(result.begin(), result.begin() + 2 * n, out);
}
