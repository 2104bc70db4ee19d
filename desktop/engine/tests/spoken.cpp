// Real speech for the tests: a sentence spoken by espeak-ng.
#include <fstream>
#include <iterator>

#include "engine/wav.h"
#include "fixtures.h"
#include "platform/process.h"

namespace engine_test {

// Speaks the sentence into raw.wav, has sox turn that into spoken.wav and reads it back as 16-bit
// samples. A missing tool, a non-zero exit code or an unreadable result gives an empty vector, so
// callers must check for empty.
std::vector<int16_t> spoken_sentence(const std::filesystem::path & dir, const std::string & sentence) {
    const auto raw = dir / "raw.wav", out = dir / "spoken.wav";
    platform::Command speak, convert;
    speak.program = "espeak-ng";
    speak.args = {"-w", raw.string(), sentence};
    convert.program = "sox";
    // 16 kHz, mono, 16-bit is the layout read_wav accepts. -D turns off dither, which would add
    // random noise to the samples.
    convert.args = {"-D", raw.string(), "-r", "16000", "-c", "1", "-b", "16", out.string()};
    const auto said = platform::run_captured(speak, std::chrono::seconds(30));
    const auto converted = platform::run_captured(convert, std::chrono::seconds(30));
    if (!said || said->code != 0 || !converted || converted->code != 0) return {};
    std::ifstream f(out, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto samples = engine::read_wav(bytes);
    if (!samples) return {};
    std::vector<int16_t> pcm;
    pcm.reserve(samples.value().size());
    // Undoes read_wav's division by 32768: 0.5 becomes 16384 again.
    for (float v : samples.value()) pcm.push_back(static_cast<int16_t>(v * 32768.0f));
    return pcm;
}

}  // namespace engine_test
