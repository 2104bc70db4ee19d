// Real speech for the tests that run converted models: text spoken by
// espeak-ng and turned by sox (without dither) into 16 kHz mono signed 16-bit
// samples, read back as floats. Both programs come from scripts/setup.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine_test_support.h"

namespace speech_test {

// Raw signed 16-bit little-endian mono samples as floats.
inline std::vector<float> read_s16(const std::string & path) {
    const std::string b = engine_test::read_bytes(path);
    std::vector<float> out(b.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int16_t v;
        std::memcpy(&v, b.data() + 2 * i, 2);
        out[i] = static_cast<float>(v) / 32768.0f;
    }
    return out;
}

// `text` spoken as 16 kHz mono samples (through `stem`.wav and `stem`.raw in
// `dir`); empty when espeak-ng or sox fail.
inline std::vector<float> spoken(const engine_test::TempDir & dir, const std::string & stem, const std::string & text) {
    const std::string wav = dir.file(stem + ".wav"), raw = dir.file(stem + ".raw");
    if (!engine_test::run_program({"espeak-ng", "-w", wav, text}) ||
        !engine_test::run_program({"sox", "-D", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                                   "-t", "raw", raw})) {
        return {};
    }
    return read_s16(raw);
}

}  // namespace speech_test
