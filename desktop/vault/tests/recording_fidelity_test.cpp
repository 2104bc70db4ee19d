// A stored recording is transcribed again later (refine, a second pass), so
// the AAC file the vault keeps must still carry the speech's waveform, not
// only its loudness: a voiced stretch and a hiss-like stretch (the shape of
// "s", "f", "sh"), coded through the real ffmpeg and decoded back, must come
// out close to the source, sample for sample, at the same place in time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "support.h"
#include "vault/commands.h"
#include "vault/shell_link.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 16000;
constexpr int kVoicedEnd = kRate * 3 / 4;  // 0.75 s voiced, then 0.75 s of hiss
constexpr int kLength = kRate * 3 / 2;

// A vowel-like sound (a 120 Hz voice with three formants) followed by
// high-passed white noise from a fixed generator, so every run codes the
// same samples.
std::vector<float> speech_like() {
    std::vector<float> x(kLength);
    for (int i = 0; i < kVoicedEnd; ++i) {
        double s = 0;
        for (int h = 1; h * 120 < 4000; ++h) {
            const double f = h * 120.0;
            const double w = std::exp(-(f - 700) * (f - 700) / 2e5) + 0.5 * std::exp(-(f - 1200) * (f - 1200) / 2e5) +
                             0.2 * std::exp(-(f - 2600) * (f - 2600) / 3e5);
            s += w * std::sin(2 * M_PI * f * i / kRate + h);
        }
        x[i] = static_cast<float>(0.1 * s);
    }
    uint32_t seed = 12345;
    double p1 = 0, p2 = 0;
    for (int i = kVoicedEnd; i < kLength; ++i) {
        seed = seed * 1103515245u + 12345u;
        const double w = seed / 4294967296.0 * 2 - 1;
        x[i] = static_cast<float>(0.08 * (w - 2 * p1 + p2));  // second difference: the energy sits high
        p2 = p1;
        p1 = w;
    }
    return x;
}

std::string pcm16(const std::vector<float> & x) {
    std::string out;
    for (float v : x) {
        const auto s = static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767)));
        out.push_back(static_cast<char>(s & 0xFF));
        out.push_back(static_cast<char>(s >> 8));
    }
    return out;
}

// The file decoded by ffmpeg to 16 kHz mono samples.
std::vector<float> decoded(const fs::path & file) {
    const fs::path raw = vtest::fresh_dir("decoded") / "out.s16";
    auto status = vault::shell::run_and_wait(
        "ffmpeg",
        {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", file.native(), "-ac", "1", "-ar", "16000", "-f",
         "s16le", raw.native()},
        std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << "decoding " << file;
    const std::string bytes = vtest::slurp(raw);
    std::vector<float> y(bytes.size() / 2);
    for (size_t i = 0; i < y.size(); ++i) {
        const auto lo = static_cast<uint8_t>(bytes[2 * i]), hi = static_cast<uint8_t>(bytes[2 * i + 1]);
        y[i] = static_cast<int16_t>(lo | (hi << 8)) / 32768.0f;
    }
    return y;
}

TEST(VaultRecordingFidelity, SpeechKeepsItsWaveformThroughTheStoredAac) {
    vtest::VaultEnv env("fidelity");
    const std::vector<float> x = speech_like();
    auto r = vault::commands::vault_save_audio("fid", "s0", platform::base64_encode(vtest::wav_of(pcm16(x))), 1);
    ASSERT_TRUE(r.ok) << vtest::msg(r);
    ASSERT_EQ(r.value, "m4a");
    const std::vector<float> y = decoded(env.vault / "fid.audio" / "s0.m4a");
    ASSERT_GE(y.size(), x.size()) << "the decoded recording is shorter than the source";

    struct Stretch {
        const char * name;
        int from, to;
        double min_snr_db;
    };
    // A tenth of a second is left out at each change of sound, where the
    // coder's blocks straddle both.
    const Stretch stretches[] = {
        {"voiced", kRate / 10, kVoicedEnd - kRate / 10, 10.0},
        // Coded as a stand-in noise of the same loudness this stretch keeps
        // its energy but loses its waveform (about 0 dB).
        {"hiss", kVoicedEnd + kRate / 10, kLength - kRate / 10, 6.0},
    };
    for (const auto & s : stretches) {
        double signal = 0, error = 0;
        for (int i = s.from; i < s.to; ++i) {
            signal += double(x[i]) * x[i];
            error += double(y[i] - x[i]) * (y[i] - x[i]);
        }
        const double snr = 10 * std::log10(signal / std::max(error, 1e-12));
        EXPECT_GE(snr, s.min_snr_db) << s.name << " stretch: decoded against source";
    }
}

}  // namespace
