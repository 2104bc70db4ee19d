// What a section recording must be before the vault stores it: a RIFF/WAVE
// file of 16-bit PCM samples, one or two channels, whose data chunk lies
// within the bytes received. Only the header is read; the samples are not.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vault {

// Nothing when the bytes are such a recording, else what is wrong with them
// (a plain English reason for the log).
std::optional<std::string> recording_problem(std::string_view bytes);

}  // namespace vault
