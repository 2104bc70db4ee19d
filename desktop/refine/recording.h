// Section recordings as the refine steps use them: decoded to 16 kHz 16-bit
// samples with one or two channels (microphone left, system sound right),
// the channels a step runs on, one channel's samples with the echo gate, and
// the 16 kHz mono WAV files the workers read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace refine {

struct DecodedPcm {
    std::vector<int16_t> samples;  // 16000 Hz; two channels interleaved (left, right, ...)
    uint16_t channels = 1;

    // "stereo" with more than one channel, else "mono".
    const char * layout() const { return channels > 1 ? "stereo" : "mono"; }

    // One channel: "sys" is the second of two channels; any other name the
    // first. A one-channel recording answers only "mono".
    std::vector<int16_t> extract_mono(std::string_view name) const;

    // extract_mono, except for "mic" with the gate on: every 0.1 s window in
    // which the system sound is clearly audible and the microphone quieter
    // than it is silenced on the microphone.
    std::vector<int16_t> pick(std::string_view name, bool gate) const;
};

// The channels a step runs on for a section: (name, echo gate) pairs.
using ChannelPlan = std::vector<std::pair<std::string, bool>>;
ChannelPlan channels_of(std::string_view channel, std::string_view layout);

// Decodes one section recording; failures are catalogue texts in the
// active locale. Runs on the job's thread.
platform::Result<DecodedPcm> read_recording(const std::vector<std::filesystem::path> & folders,
                                            const std::string & session_id, const std::string & section_id,
                                            const std::map<std::string, uint64_t> & generations);

// 16 kHz 16-bit PCM with one or two channels; other WAV files are refused
// with a fixed English message.
platform::Result<DecodedPcm> parse_wav_16k(std::string_view bytes);

// The 44-byte header of a 16 kHz mono 16-bit WAV file of n samples.
std::string wav_header_16k_mono(uint64_t samples);

// Writes the samples as a 16 kHz mono WAV file (after a free-space check);
// failures are catalogue texts in the active locale.
platform::Status write_wav_16k_mono(const std::filesystem::path & path, const std::vector<int16_t> & samples);

}  // namespace refine
