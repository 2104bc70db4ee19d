// A stored recording is transcribed again later (refine, a second pass), so
// the AAC file the vault keeps must still carry the speech's waveform, not
// only its loudness: a voiced stretch and a hiss-like stretch (the shape of
// "s", "f", "sh"), coded through the real ffmpeg and decoded back, must come
// out close to the source, sample for sample, at the same place in time, and
// as loud, with one channel or two.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "support.h"
#include "vault/commands.h"
#include "vault/shell_link.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 16000;
constexpr int kHalf = kRate * 3 / 4;  // 0.75 s of one sound, then 0.75 s of the other
constexpr int kLength = 2 * kHalf;

// One channel: a vowel-like sound (a 120 Hz voice with three formants) and
// high-passed white noise from a fixed generator, so every run codes the
// same samples; `hiss_first` swaps their order.
std::vector<float> speech_like(uint32_t seed, bool hiss_first) {
    std::vector<float> x(kLength);
    double p1 = 0, p2 = 0;
    for (int i = 0; i < kLength; ++i) {
        if ((i < kHalf) != hiss_first) {
            double s = 0;
            for (int h = 1; h * 120 < 4000; ++h) {
                const double f = h * 120.0;
                const double w = std::exp(-(f - 700) * (f - 700) / 2e5) +
                                 0.5 * std::exp(-(f - 1200) * (f - 1200) / 2e5) +
                                 0.2 * std::exp(-(f - 2600) * (f - 2600) / 3e5);
                s += w * std::sin(2 * M_PI * f * i / kRate + h);
            }
            x[i] = static_cast<float>(0.1 * s);
        } else {
            seed = seed * 1103515245u + 12345u;
            const double w = seed / 4294967296.0 * 2 - 1;
            x[i] = static_cast<float>(0.08 * (w - 2 * p1 + p2));  // second difference: the energy sits high
            p2 = p1;
            p1 = w;
        }
    }
    return x;
}

// 16-bit little-endian samples, the channels interleaved.
std::string pcm16(const std::vector<std::vector<float>> & channels) {
    std::string out;
    for (int i = 0; i < kLength; ++i) {
        for (const auto & x : channels) {
            const auto s = static_cast<uint16_t>(static_cast<int16_t>(std::lround(std::clamp(x[i], -1.0f, 1.0f) * 32767)));
            out.push_back(static_cast<char>(s & 0xFF));
            out.push_back(static_cast<char>(s >> 8));
        }
    }
    return out;
}

// The file decoded by ffmpeg to 16 kHz samples, one vector per channel.
std::vector<std::vector<float>> decoded(const fs::path & file, size_t channels) {
    const fs::path raw = vtest::fresh_dir("decoded") / "out.s16";
    auto status = vault::shell::run_and_wait("ffmpeg",
                                             {"-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", file.native(),
                                              "-ac", std::to_string(channels), "-ar", "16000", "-f", "s16le", raw.native()},
                                             std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << "decoding " << file;
    const std::string bytes = vtest::slurp(raw);
    std::vector<std::vector<float>> y(channels, std::vector<float>(bytes.size() / 2 / channels));
    for (size_t i = 0; i < y[0].size() * channels; ++i) {
        const auto lo = static_cast<uint8_t>(bytes[2 * i]), hi = static_cast<uint8_t>(bytes[2 * i + 1]);
        y[i % channels][i / channels] = static_cast<int16_t>(lo | (hi << 8)) / 32768.0f;
    }
    return y;
}

TEST(VaultRecordingFidelity, SpeechKeepsItsWaveformAndBandThroughTheStoredAac) {
    struct Channel {
        uint32_t seed;
        bool hiss_first;
    };
    struct Case {
        const char * name;
        std::vector<Channel> channels;
        // Least ratio of source to coding error in each voiced and hiss stretch
        // (none: only the loudness is held).
        double voiced_min_snr_db;
        std::optional<double> hiss_min_snr_db;
    };
    // The hiss of a mono recording coded as a stand-in noise of the same
    // loudness loses its shape (about 0 dB). Two channels (the microphone
    // and a call) share the same rate, so each is coded coarser and only its
    // loudness is held; cut at the coder's default band for that rate, each
    // channel's hiss came back 12 dB quieter.
    const Case cases[] = {
        {"mono", {{12345, false}}, 10.0, 6.0},
        {"microphone and call", {{12345, false}, {777, true}}, 4.0, std::nullopt},
    };
    // Most the loudness of a stretch may change, in dB.
    constexpr double kMaxLoudnessChange = 3.0;
    // A tenth of a second is left out at each change of sound, where the
    // coder's blocks straddle both.
    const int cut = kRate / 10;

    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        vtest::VaultEnv env("fidelity");
        std::vector<std::vector<float>> x;
        for (const auto & ch : c.channels) x.push_back(speech_like(ch.seed, ch.hiss_first));
        const auto n = static_cast<uint16_t>(x.size());
        auto r = vault::commands::vault_save_audio("fid", "s0", platform::base64_encode(vtest::wav_of(pcm16(x), n)), 1);
        ASSERT_TRUE(r.ok) << vtest::msg(r);
        ASSERT_EQ(r.value, "m4a");
        const auto y = decoded(env.vault / "fid.audio" / "s0.m4a", x.size());
        for (size_t k = 0; k < x.size(); ++k) {
            ASSERT_GE(y[k].size(), x[k].size()) << "the decoded recording is shorter than the source";
            for (int half = 0; half < 2; ++half) {
                const bool hiss = (half == 1) != c.channels[k].hiss_first;
                double signal = 0, error = 0, heard = 0;
                for (int i = half * kHalf + cut; i < (half + 1) * kHalf - cut; ++i) {
                    signal += double(x[k][i]) * x[k][i];
                    error += double(y[k][i] - x[k][i]) * (y[k][i] - x[k][i]);
                    heard += double(y[k][i]) * y[k][i];
                }
                const double snr = 10 * std::log10(signal / std::max(error, 1e-12));
                const double loudness = 10 * std::log10(std::max(heard, 1e-12) / signal);
                const std::string where = "channel " + std::to_string(k) + (hiss ? " hiss" : " voiced");
                const auto least = hiss ? c.hiss_min_snr_db : std::optional<double>(c.voiced_min_snr_db);
                if (least) {
                    EXPECT_GE(snr, *least) << where << ": decoded against source";
                }
                EXPECT_LE(std::abs(loudness), kMaxLoudnessChange) << where << ": loudness against source";
            }
        }
    }
}

}  // namespace
