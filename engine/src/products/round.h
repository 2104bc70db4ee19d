// Rounding to the nearest integer (half to even) without a library call, so
// that loops over rows vectorise: adding and taking away 1.5 * 2^23 leaves
// the rounded value for |x| < 2^22 (strict IEEE arithmetic keeps the pair).
#pragma once

namespace transcribe::products {

inline float round_even(float x) {
    constexpr float kShift = 12582912.0f;
    return (x + kShift) - kShift;
}

}  // namespace transcribe::products
