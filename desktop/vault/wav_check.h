// What a section recording must be before the vault stores it: a RIFF/WAVE
// file of 16-bit PCM samples, one or two channels, whose data chunk lies
// within the bytes received. Only the header is read; the samples are not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vault {

// Nothing when the bytes are such a recording, else what is wrong with them
// (a plain English reason for the log).
std::optional<std::string> recording_problem(std::string_view bytes);

// What such a recording holds: its channels, its sample rate and the whole
// sample frames of its data chunk (an open-ended data chunk counts to the
// end of the bytes). Nothing for bytes recording_problem refuses.
struct WavShape {
    std::uint32_t channels = 1;
    std::uint32_t rate = 16000;
    std::uint64_t frames = 0;
};
std::optional<WavShape> recording_shape(std::string_view bytes);

}  // namespace vault
