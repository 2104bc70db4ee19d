// Shared pieces of the engine tests: WAV bytes, a clean environment per
// test, and a tiny parakeet model whose decoder says a planned sentence.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../../../engine/tests/model_cache.h"
#include "../../platform/tests/temp_dir.h"
#include "engine/decode.h"
#include "i18n/i18n.h"

namespace engine_test {

// A model file that setup converts into its cache, by name (read it before
// any test moves HOME).
inline std::string converted_model_file(const std::string & name) { return models_folder() + name; }

// The fields of a WAV file; chunks are written in the order given.
struct WavSpec {
    uint16_t tag = 1;
    uint16_t channels = 1;
    uint32_t rate = 16000;
    uint16_t bits = 16;
    std::vector<int16_t> samples;
};

inline void put16(std::string & s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}

inline void put32(std::string & s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v & 0xFFFF));
    put16(s, static_cast<uint16_t>(v >> 16));
}

inline std::string chunk(const std::string & id, const std::string & body, int64_t declared = -1) {
    std::string s = id;
    put32(s, declared < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(declared));
    s += body;
    if (body.size() % 2) s += '\0';
    return s;
}

inline std::string fmt_body(const WavSpec & w) {
    std::string b;
    put16(b, w.tag);
    put16(b, w.channels);
    put32(b, w.rate);
    put32(b, w.rate * w.channels * (w.bits / 8u));
    put16(b, static_cast<uint16_t>(w.channels * (w.bits / 8u)));
    put16(b, w.bits);
    return b;
}

inline std::string pcm(const std::vector<int16_t> & samples) {
    std::string b;
    for (int16_t v : samples) put16(b, static_cast<uint16_t>(v));
    return b;
}

inline std::string riff(const std::string & chunks) {
    std::string s = "RIFF";
    put32(s, static_cast<uint32_t>(4 + chunks.size()));
    return s + "WAVE" + chunks;
}

inline std::string wav(const WavSpec & w) { return riff(chunk("fmt ", fmt_body(w)) + chunk("data", pcm(w.samples))); }

inline std::vector<int16_t> tone(std::size_t n) {
    std::vector<int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>((i * 7919) % 20000 - 10000);
    return v;
}

// A sentence spoken by espeak-ng and converted to 16 kHz mono 16-bit by sox
// without dither, through files in `dir`; empty when either tool is missing.
std::vector<int16_t> spoken_sentence(const std::filesystem::path & dir, const std::string & sentence);

// Every test starts with its own home and data folder, no model variable,
// English messages and no resident model.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ossler_test::use_as_home(home_);
        for (const char * v : {"TAVELLE_OSSLER_DATA_DIR", "TAVELLE_OSSLER_VAULT_DIR", "TRANSCRIBE_MODEL"}) ::unsetenv(v);
        i18n::set_active("en");
        // Few threads: the tiny graphs gain nothing from more, and a busy
        // machine makes many spinning threads slow.
        engine::testing::set_session_threads(2);
    }
    void TearDown() override { engine::unload(); }

    void use_model(const std::filesystem::path & p) { ::setenv("TRANSCRIBE_MODEL", p.c_str(), 1); }

    ossler_test::TempDir home_;
};

// Writes a tiny TDT parakeet model whose decoder ignores the audio and says
// "the cats sat on mat": the predictor remembers the last token, and the
// joint picks the next token and its duration from it.
//   token:     the  cat  s  sat  on  mat  (then blank, 4 frames at a time)
//   frame:     0    2    3  4    6   7
//   duration:  2    1    1  2    1   3
void write_story_model(const std::filesystem::path & file);

// Writes a tiny legacy whisper file (ggml-*.bin) whose decoder says "hello
// world the cat" whatever it hears.
void write_whisper_story(const std::filesystem::path & file, bool multilingual);

}  // namespace engine_test
