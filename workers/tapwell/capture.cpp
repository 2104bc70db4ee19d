/*
 * Turns batches of float audio into 16-bit mono bytes at the target rate, and formats numbers for
 * status lines. Each batch is first summed into a mono block, then sampled at a fixed step whose
 * position is kept for the next batch, so batches must be passed in order.
 */
#include "capture.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace tapwell {

int16_t to_sample(float v) {
    // Not-a-number fails the comparison and takes the last branch. The lowest result is -32767,
    // not -32768; 0.5 gives 16383.
    const float x = v < 1.0f ? std::max(v, -1.0f) * 32767.0f : 32767.0f;
    return static_cast<int16_t>(x);  // truncates toward zero
}

std::size_t Converter::process(std::span<const InputBuffer> buffers, std::vector<unsigned char> & out) {
    std::size_t n = 0;
    bool first = true;
    for (const InputBuffer & b : buffers) {
        const std::size_t c = b.channels <= 1 ? 1 : b.channels;
        if (!b.data || b.bytes < 4 * c) continue;
        const std::size_t frames = b.bytes / (4 * c);
        if (first) {
            first = false;
            n = frames;
            mono_.assign(n, 0.0f);
        }
        const auto * bytes = static_cast<const unsigned char *>(b.data);
        // The first usable buffer sets the length: longer ones are cut, shorter ones leave the
        // tail unchanged.
        const std::size_t count = std::min(n, frames);
        for (std::size_t i = 0; i < count; ++i) {
            float sum = 0.0f;
            for (std::size_t k = 0; k < c; ++k) {
                float s;
                std::memcpy(&s, bytes + 4 * (i * c + k), sizeof s);
                sum += s;
            }
            mono_[i] += sum / static_cast<float>(c);
        }
    }
    if (n == 0) return 0;
    out.reserve(out.size() + 2 * static_cast<std::size_t>(static_cast<double>(n) / step_) + 2);
    double t = phase_;
    while (std::floor(t) < static_cast<double>(n)) {
        const auto v = static_cast<uint16_t>(to_sample(mono_[static_cast<std::size_t>(t)]));
        out.push_back(static_cast<unsigned char>(v & 0xFF));
        out.push_back(static_cast<unsigned char>(v >> 8));
        t += step_;
    }
    // With step 3 and 4 frames, positions 0 and 3 are read and t ends at 6, so the next batch
    // starts at frame 2.
    phase_ = t - static_cast<double>(n);
    return n;
}

float peak_of(std::span<const float> block) {
    float p = 0.0f;
    for (float v : block) p = std::max(p, std::fabs(v));
    return p;
}

std::string shortest(float v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

std::string rate_text(double rate) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, rate);
    std::string s(buf, r.ptr);
    if (std::isfinite(rate) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

}  // namespace tapwell
