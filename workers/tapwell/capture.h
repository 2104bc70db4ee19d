// What tapwell does with each batch of audio from the sound output: mix its
// buffers to mono, bring it to 16 kHz by picking samples (no filtering, no
// interpolation; the read position carries from batch to batch), and turn
// the floats into signed 16-bit little-endian samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tapwell {

inline constexpr double kTargetRate = 16000.0;

// One input buffer: interleaved 32-bit float frames of `channels` channels
// (0 counts as 1), `bytes` long; a null `data` marks a buffer to skip.
struct InputBuffer {
    uint32_t channels = 1;
    std::size_t bytes = 0;
    const void * data = nullptr;
};

// v < 1: max(v, -1) × 32767, else 32767 (not-a-number too), truncated.
int16_t to_sample(float v);

class Converter {
public:
    // `source_rate` must be finite and positive.
    explicit Converter(double source_rate) : step_(source_rate / kTargetRate) {}

    // Mixes one batch and appends its 16 kHz samples to `out` (2 bytes
    // each, little-endian). Returns the batch's frame count N: the frames of
    // the first usable buffer (0 when no buffer is usable; nothing changes then).
    std::size_t process(std::span<const InputBuffer> buffers, std::vector<unsigned char> & out);

    // The mono block of the last batch that had frames.
    const std::vector<float> & mono() const { return mono_; }
    double step() const { return step_; }
    double phase() const { return phase_; }

private:
    double step_;
    double phase_ = 0.0;
    std::vector<float> mono_;
};

// The largest absolute value of the block.
float peak_of(std::span<const float> block);

// The shortest decimal form that reads back as the same float, e.g. "0.5".
std::string shortest(float v);

// The rate's shortest decimal form with at least one fraction digit, e.g. "48000.0".
std::string rate_text(double rate);

}  // namespace tapwell
