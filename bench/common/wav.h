// 16 kHz mono 16-bit PCM WAV bytes, as the benchmarks hand audio to the
// program, the workers and the peers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// The canonical 44-byte header of a 16 kHz mono 16-bit PCM WAV that holds
// `data_bytes` bytes of samples.
inline std::string wav_header(uint32_t data_bytes) {
    std::string h = "RIFF";
    const auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    const auto u16 = [&](uint16_t v) {
        h += static_cast<char>(v & 0xFF);
        h += static_cast<char>(v >> 8);
    };
    u32(36 + data_bytes);
    h += "WAVEfmt ";
    u32(16);
    u16(1);  // PCM
    u16(1);  // mono
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    h += "data";
    u32(data_bytes);
    return h;
}

// The whole WAV of `pcm`, each sample made 16-bit by `to_int16` (the
// benchmarks round and clip as the figures they compare with did).
template <typename ToInt16>
std::string wav_of(const std::vector<float> & pcm, ToInt16 to_int16) {
    std::string w = wav_header(static_cast<uint32_t>(pcm.size() * 2));
    w.reserve(w.size() + pcm.size() * 2);
    for (float x : pcm) {
        const auto v = static_cast<uint16_t>(static_cast<int16_t>(to_int16(x)));
        w += static_cast<char>(v & 0xFF);
        w += static_cast<char>(v >> 8);
    }
    return w;
}

}  // namespace bench
