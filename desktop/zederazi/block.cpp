#include "zederazi/block.h"

#include <sodium.h>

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
    return std::min(4.0 * std::sqrt(sum / static_cast<double>(n)), 1.0);
}

void block_base64(std::span<const unsigned char> block, std::string & out) {
    const std::size_t len = sodium_base64_encoded_len(block.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(len);
    sodium_bin2base64(out.data(), len, block.data(), block.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(len - 1);  // the terminating NUL
}

}  // namespace zederazi
