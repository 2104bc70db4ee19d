// Double-precision forward real FFT for power-of-two lengths.
//
// A length-n real transform is computed as one complex transform of n/2
// points (even samples as real parts, odd samples as imaginary parts)
// followed by the usual split step. Forward sign, no normalisation:
// X_k = sum_j x_j e^{-2 pi i j k / n}.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe {

bool is_power_of_two(int64_t n);

class RealFft {
public:
    // n must be a power of two (1 included); anything else gives an empty
    // plan whose size() is 0.
    explicit RealFft(int32_t n);

    int32_t size() const { return n_; }
    // Doubles of scratch that forward() and power() need.
    size_t scratch_size() const { return static_cast<size_t>(n_ < 2 ? 2 : n_); }

    // re[k], im[k] for k in [0, n/2]. `in` holds n values.
    void forward(const double * in, double * re, double * im, double * scratch) const;
    // |X_k|^2 for k in [0, n/2].
    void power(const double * in, double * out, double * scratch) const;

private:
    void complex_half(const double * in, double * zr, double * zi) const;
    // Split step: with Z the transform of z_j = x_{2j} + i x_{2j+1},
    // X_k = E_k + e^{-2 pi i k / n} O_k, E_k = (Z_k + conj Z_{h-k}) / 2,
    // O_k = -i (Z_k - conj Z_{h-k}) / 2, indices taken modulo h.
    void split_bin(const double * zr, const double * zi, int32_t k, double & xr, double & xi) const;

    int32_t n_ = 0;
    int32_t half_ = 0;
    std::vector<int32_t> bitrev_;       // half_ entries
    std::vector<double> stage_re_;      // twiddles of every butterfly stage, stage after stage
    std::vector<double> stage_im_;
    std::vector<double> split_re_;      // cos(2 pi k / n), k in [0, half_]
    std::vector<double> split_im_;      // -sin(2 pi k / n)
};

}  // namespace transcribe
