/*
 * Squares and averages a block's samples into one loudness number; an odd last byte is ignored,
 * and under two bytes gives 0.
 */
#include "zederazi/block.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace zederazi {

double block_level(std::span<const unsigned char> block) {
    const std::size_t n = block.size() / 2;
    if (n == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(block[2 * i] | block[2 * i + 1] << 8));
        const double s = v / 32768.0;
        sum += s * s;
    }
    // An RMS of 0.1 gives 0.4; from 0.25 up the result stays 1.
    return std::min(4.0 * std::sqrt(sum / static_cast<double>(n)), 1.0);
}

}  // namespace zederazi
