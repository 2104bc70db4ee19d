// One block of the system-audio stream: 8000 bytes = 4000 signed 16-bit
// little-endian samples = 250 ms at 16 kHz, and what the page receives of it.
#pragma once

#include <cstddef>
#include <span>

namespace zederazi {

inline constexpr std::size_t kBlockBytes = 8000;

// min(4 × RMS, 1) of the block's samples, each divided by 32768.
double block_level(std::span<const unsigned char> block);

}  // namespace zederazi
