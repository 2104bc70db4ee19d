// The header the program writes before 16 kHz 16-bit PCM samples of its
// own: the canonical 44-byte RIFF/WAVE header, mono or stereo.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The canonical header of 16 kHz 16-bit PCM with `channels` interleaved
// channels and `data_bytes` bytes of samples. The RIFF size stops at its
// largest value, which the data of a file at the 4 GiB limit of the format
// would pass.
inline std::string wav_header(uint32_t channels, uint64_t data_bytes) {
    constexpr uint32_t kRate = 16000;
    std::string h;
    h.reserve(44);
    const auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const auto u16 = [&](uint32_t v) {
        h += static_cast<char>(v & 0xFF);
        h += static_cast<char>((v >> 8) & 0xFF);
    };
    const uint64_t riff = data_bytes + 36;
    h += "RIFF";
    u32(riff > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(riff));
    h += "WAVEfmt ";
    u32(16);
    u16(1);  // PCM
    u16(channels);
    u32(kRate);
    u32(kRate * 2 * channels);
    u16(2 * channels);
    u16(16);
    h += "data";
    u32(static_cast<uint32_t>(data_bytes));
    return h;
}

}  // namespace platform
