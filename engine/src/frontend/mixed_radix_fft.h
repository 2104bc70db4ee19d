// Single-precision forward DFT of any length: radix-2 decimation in time
// down to an odd length, then a direct DFT. Used by the log-mel front end
// for FFT sizes that are not a power of two (for example 400 = 16 x 25).
#pragma once

#include <cstdint>
#include <vector>

namespace transcribe {

// X_k = sum_j x_j e^{-2 pi i j k / n} for n real inputs into n complex
// outputs, interleaved (re, im). cos_tab/sin_tab hold cos and sin of
// 2 pi i / L for i in [0, L); n must divide L. `out` holds 2n floats.
void mixed_radix_fft_f32(const float * in, int32_t n, const float * cos_tab, const float * sin_tab,
                         int32_t table_len, float * out);

// The same transform for one fixed length, with the odd-length direct DFT
// laid out as a matrix of the same table values (so results are identical
// to the table form) for a vectorisable inner loop.
class MixedRadixFft {
public:
    explicit MixedRadixFft(int32_t n);

    int32_t size() const { return n_; }
    void forward(const float * in, float * out) const;

private:
    int32_t n_ = 0;
    int32_t odd_ = 1;                // odd factor left after the radix-2 levels
    std::vector<float> cos_, sin_;   // cos and sin of 2 pi i / n
    std::vector<float> odd_cos_;     // odd_ x odd_, [j * odd_ + k]; empty when odd_ is large
    std::vector<float> odd_sin_;
};

}  // namespace transcribe
