/*
 * Decides whether bytes are a WAV recording of 16-bit PCM in one or two channels, and how many
 * frames it holds. Both entry points run the same walk over the RIFF chunks, which stops at the
 * first problem or at the data chunk. A problem comes back as a phrase for a message, and no value
 * means the file is accepted.
 */
#include "vault/wav_check.h"

#include <cstdint>

namespace vault {

namespace {

constexpr std::uint16_t kPcm = 1;
constexpr std::uint16_t kExtensible = 0xFFFE;
// The data size a writer leaves when it does not know the length yet.
constexpr std::uint32_t kOpenEnded = 0xFFFFFFFF;

// Little-endian: the bytes 80 3E give 0x3E80, which is 16000. The caller must have checked that
// both bytes are there.
std::uint16_t u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

std::uint32_t u32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2)) << 16;
}

// The "fmt " chunk's body: nothing when it describes 16-bit PCM in one or
// two channels.
std::optional<std::string> format_problem(std::string_view fmt) {
    if (fmt.size() < 16) return "its format chunk is too short";
    std::uint16_t tag = u16(fmt, 0);
    // The tag's two bytes sit at 24, hence the 26. A shorter extensible chunk keeps its own tag
    // and is refused as not PCM.
    if (tag == kExtensible && fmt.size() >= 26) tag = u16(fmt, 24);  // the sub-format GUID opens with the tag
    const std::uint16_t channels = u16(fmt, 2), align = u16(fmt, 12), bits = u16(fmt, 14);
    const std::uint32_t rate = u32(fmt, 4);
    if (tag != kPcm) return "its samples are not PCM (format " + std::to_string(tag) + ")";
    if (bits != 16) return "its samples have " + std::to_string(bits) + " bits, not 16";
    if (channels != 1 && channels != 2) return "it has " + std::to_string(channels) + " channels";
    if (rate == 0) return "its sample rate is 0";
    // A frame holds one two-byte sample per channel: 2 bytes for one channel, 4 for two.
    if (align != channels * 2) return "its block size does not match its channels";
    return std::nullopt;
}

}  // namespace

namespace {

// Walks the chunks; `shape` gets the format and the data's frames.
std::optional<std::string> walk(std::string_view b, WavShape & shape) {
    if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return "it is not a RIFF/WAVE file";
    bool format = false;
    for (std::size_t at = 12;;) {
        // at never passes the end of b here, so the subtraction cannot wrap round.
        if (b.size() - at < 8) return format ? "it has no data chunk" : "it has no format chunk";
        const std::string_view id = b.substr(at, 4);
        const std::uint32_t size = u32(b, at + 4);
        const std::size_t body = at + 8;
        const std::size_t present = b.size() - body;
        // Handled before the general length check, which an open-ended size would fail. Chunks
        // after the data are not looked at.
        if (id == "data") {
            if (!format) return "its data chunk comes before a format chunk";
            if (size > present && size != kOpenEnded) return "its data chunk is cut short";
            if (size == kOpenEnded && present % 2 != 0) return "its data ends inside a sample";
            // An open-ended chunk runs to the end of the bytes. With 64000 bytes, one channel
            // gives 32000 frames and two give 16000; channels is not zero, as a format was
            // accepted first.
            const std::uint64_t bytes = size == kOpenEnded ? present : size;
            shape.frames = bytes / (2 * shape.channels);
            return std::nullopt;
        }
        if (size > present) return "its " + std::string(id == "fmt " ? "format" : "header") + " chunk is cut short";
        if (id == "fmt ") {
            // Must come before the reads below: it makes sure the body has at least 16 bytes.
            if (auto problem = format_problem(b.substr(body, size))) return problem;
            shape.channels = u16(b, body + 2);
            shape.rate = u32(b, body + 4);
            format = true;
        }
        // Chunks are padded to an even size.
        at = body + size + (size & 1u);
        // Also reached when an odd-sized last chunk has no pad byte, which puts at one past the
        // end.
        if (at > b.size()) return "it has no data chunk";
    }
}

}  // namespace

std::optional<std::string> recording_problem(std::string_view bytes) {
    WavShape ignored;
    return walk(bytes, ignored);
}

std::optional<WavShape> recording_shape(std::string_view bytes) {
    WavShape shape;
    // The walk may have filled in part of the shape before it met a problem, so the shape is
    // dropped.
    if (walk(bytes, shape)) return std::nullopt;
    return shape;
}

}  // namespace vault
