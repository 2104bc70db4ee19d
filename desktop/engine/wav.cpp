/*
 * Walks the chunks of an in-memory RIFF file up to its data chunk and turns the 16-bit samples
 * there into floats. A format chunk is decoded when met but judged only at the data chunk, so it
 * has to come first. The byte readers check no bounds themselves; their callers establish that the
 * bytes are present before each read.
 */
#include "engine/wav.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace engine {

namespace {

constexpr uint16_t kPcm = 1;
constexpr uint16_t kFloat = 3;
constexpr uint16_t kExtensible = 0xFFFE;
// The data size a writer leaves when it does not know the length yet.
constexpr uint32_t kOpenEnded = 0xFFFFFFFF;

uint16_t u16(std::string_view b, std::size_t at) {
    // Little-endian whatever the host: bytes 80 3E give 0x3E80, 16000. Without the unsigned char
    // casts a byte of 0x80 or more could sign-extend and spoil the upper bits.
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

uint32_t u32(std::string_view b, std::size_t at) {
    return static_cast<uint32_t>(u16(b, at)) | static_cast<uint32_t>(u16(b, at + 2)) << 16;
}

struct Format {
    uint16_t tag = 0;  // the sub-format's tag for extensible files
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
};

// The "fmt " body at `body` (16 bytes at least, checked by the caller).
Format read_format(std::string_view b, std::size_t body, uint32_t size) {
    Format f;
    f.tag = u16(b, body);
    f.channels = u16(b, body + 2);
    f.rate = u32(b, body + 4);
    f.bits = u16(b, body + 14);
    // WAVE_FORMAT_EXTENSIBLE: the real tag opens the sub-format GUID.
    if (f.tag == kExtensible && size >= 40 && b.size() - body >= 26) f.tag = u16(b, body + 24);
    return f;
}

// An empty string means the format is accepted. The tag is judged first, so a float file is
// reported as float and not by its bit count.
std::string format_problem(const Format & f) {
    if (f.tag == kFloat) return "unsupported wav (float samples)";
    if (f.tag != kPcm) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "0x%04X", f.tag);
        return std::string("unsupported wav (format ") + tag + ")";
    }
    if (f.channels != 1 || f.bits != 16)
        return "unsupported wav (" + std::to_string(f.channels) + "ch/" + std::to_string(f.bits) + "bit)";
    if (f.rate != 16000) return "unsupported wav (" + std::to_string(f.rate) + " Hz)";
    return {};
}

}  // namespace

platform::Result<std::vector<float>> read_wav(std::string_view b) {
    if (b.size() < 44 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE")
        return platform::fail("The audio data is not a WAV file.");
    std::optional<Format> format;
    std::size_t at = 12;
    for (;;) {
        // at never passes b.size(), so this unsigned subtraction cannot wrap.
        if (b.size() - at < 8) return platform::fail("The WAV file has no data chunk.");
        const std::string_view id = b.substr(at, 4);
        const uint32_t size = u32(b, at + 4);
        const std::size_t body = at + 8;
        if (id == "data") {
            if (!format) return platform::fail("The WAV file has no format chunk.");
            if (std::string problem = format_problem(*format); !problem.empty()) return platform::fail(problem);
            const std::size_t present = b.size() - body;
            // A size beyond the buffer is an error except for the open-ended mark, which takes
            // whatever bytes are present.
            if (size > present && size != kOpenEnded) {
                return platform::fail("The WAV file is cut short: its data chunk declares " + std::to_string(size) +
                                      " bytes, " + std::to_string(present) + " are present.");
            }
            // An odd last byte is dropped: 5 bytes give 2 samples.
            const std::size_t n = (size > present ? present : size) / 2;
            if (n == 0) return platform::fail("The WAV file holds no samples.");
            std::vector<float> samples(n);
            // Dividing by 32768 maps -32768 to exactly -1 and keeps 32767 just below 1.
            for (std::size_t i = 0; i < n; ++i)
                samples[i] = static_cast<float>(static_cast<int16_t>(u16(b, body + 2 * i))) / 32768.0f;
            return samples;
        }
        // A format chunk that is too short is skipped like an unknown one; a later valid one
        // replaces an earlier.
        if (id == "fmt " && size >= 16 && b.size() - body >= 16) format = read_format(b, body, size);
        // Chunks are padded to an even size.
        const uint64_t next = static_cast<uint64_t>(body) + size + (size & 1u);
        // The sum is held in 64 bits, so a huge declared size cannot wrap round to an earlier
        // offset and loop.
        if (next > b.size()) return platform::fail("The WAV file has no data chunk.");
        at = static_cast<std::size_t>(next);
    }
}

}  // namespace engine
