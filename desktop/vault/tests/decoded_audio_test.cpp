// A converted recording asked for decoded comes as the WAV ffmpeg decodes it
// to, so the window (whose decoder drops the coder's last frame) puts back
// and transcribes every sample of the section.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>

#include "commands/dispatcher.h"
#include "platform/base64.h"
#include "support.h"
#include "through.h"
#include "vault/recordings.h"

namespace {

namespace fs = std::filesystem;
using commands::Answer;

using vtest::Through;

// A 16 kHz WAV of `frames` frames: a loud tone on every channel up to its last sample.
std::string tone_to_the_end(uint32_t frames, uint16_t channels) {
    std::string pcm;
    for (uint32_t i = 0; i < frames; ++i)
        for (uint16_t c = 0; c < channels; ++c) {
            // The signed sample becomes uint16_t before it is split, so the shift below brings in
            // zeros and not copies of the sign. The second channel sounds at 660 Hz against 440 Hz
            // for the first, and the peak of 12000 fits 16 bits.
            const auto v = static_cast<uint16_t>(static_cast<int16_t>(12000 * std::sin(2 * M_PI * (440 + 220 * c) * i / 16000)));
            // Low byte first, as WAV stores samples: 12000 is 0x2EE0 and goes out as E0, then 2E.
            pcm.push_back(static_cast<char>(v & 0xFF));
            pcm.push_back(static_cast<char>(v >> 8));
        }
    return vtest::wav_of(pcm, channels);
}

// Reads four bytes, lowest first, starting from the highest: 80 3E 00 00 gives 0x3E80, which is
// 16000. Without the unsigned cast a byte such as 0x80 would turn negative and set all the bits
// above it. The caller makes sure that at + 4 lies within the string.
uint32_t u32_at(const std::string & s, std::size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

// The frames the stored file decodes to with ffmpeg.
uint64_t frames_ffmpeg_reads(const fs::path & file) {
    const int fd = ::open(file.c_str(), O_RDONLY);
    const auto n = vault::decoded_frames(fd, std::chrono::minutes(5));
    ::close(fd);
    // A count that failed becomes 0, which cannot equal the length of an answer that holds
    // samples, so the comparison in the test fails.
    return n ? *n : 0;
}

TEST(VaultDecodedAudio, AConvertedRecordingComesWithEverySample) {
    vtest::VaultEnv env("decoded");
    Through t;
    const struct {
        const char * name;
        uint32_t frames;
        uint16_t channels;
    } cases[] = {
        {"one second", 16000, 1},
        {"two seconds", 32000, 1},
        {"a length off the coder's frames", 32768, 1},
        {"two channels", 32000, 2},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one session, so the section name carries length and channels: s32000m
        // and s32000st are stored as separate files.
        std::string section = std::to_string(c.frames);
        section.insert(0, 1, 's');
        section += c.channels == 1 ? "m" : "st";
        const std::string wav = tone_to_the_end(c.frames, c.channels);
        Answer saved = t.call("vault_save_audio", nlohmann::json{{"id", "rec"}, {"section", section},
                                                                 {"wavB64", platform::base64_encode(wav)}}.dump());
        // The answer is JSON text, hence the inner quotes. A save whose conversion fails can
        // answer "wav", and then there would be no .m4a to ask for below.
        ASSERT_EQ(saved.json, "\"m4a\"");
        const fs::path m4a = env.vault / "rec.audio" / (section + ".m4a");
        const std::string stored = vtest::slurp(m4a);

        // Asked for plainly, the stored file as it is.
        Answer plain = t.call("vault_load_audio", nlohmann::json{{"id", "rec"}, {"section", section}}.dump());
        ASSERT_TRUE(plain.ok) << plain.json;
        EXPECT_EQ(nlohmann::json::parse(plain.json), (nlohmann::json{{"b64", platform::base64_encode(stored)},
                                                                     {"mime", "audio/mp4"}}));

        Answer a = t.call("vault_load_audio",
                          nlohmann::json{{"id", "rec"}, {"section", section}, {"decoded", true}}.dump());
        ASSERT_TRUE(a.ok) << a.json;
        const auto v = nlohmann::json::parse(a.json);
        EXPECT_EQ(v["mime"], "audio/wav");
        EXPECT_EQ(v["converted"], true);
        const std::string got = platform::base64_decode(v["b64"].get<std::string>()).value();
        // The fixed offsets below need a full 44-byte header; on a shorter answer substr would
        // throw or the indexing would run past the end.
        ASSERT_GE(got.size(), 44u);
        EXPECT_EQ(got.substr(0, 4), "RIFF");
        EXPECT_EQ(got.substr(36, 4), "data");
        EXPECT_EQ(got[22], static_cast<char>(c.channels));
        EXPECT_EQ(u32_at(got, 24), 16000u);
        EXPECT_EQ(u32_at(got, 40), got.size() - 44);
        // The RIFF size leaves out its own first 8 bytes: 16000 mono frames make 32000 data bytes,
        // a file of 32044 and a RIFF size of 32036.
        EXPECT_EQ(u32_at(got, 4), got.size() - 8);
        const uint64_t frames = (got.size() - 44) / (2 * c.channels);
        EXPECT_EQ(frames, frames_ffmpeg_reads(m4a));
        // The counts are unsigned, so the smaller is taken from the larger; the other way round
        // would wrap to a huge number.
        EXPECT_LE(frames > c.frames ? frames - c.frames : c.frames - frames, 1024u);
        // The tone reaches the recording's last sample on every channel.
        ASSERT_GE(frames, c.frames);
        for (uint16_t ch = 0; ch < c.channels; ++ch) {
            int peak = 0;
            // Counts back from the recording's own end, not the decoded one, so padding after it
            // cannot hide a lost tail. 256 frames are 16 ms, about seven periods of 440 Hz, enough
            // to meet the tone's peak.
            for (uint64_t i = c.frames - 256; i < c.frames; ++i) {
                // Channels are interleaved after the header: frame 31744, channel 1 of two is at
                // 44 + 2 * (63488 + 1) = 127022.
                const std::size_t at = 44 + 2 * (i * c.channels + ch);
                const auto s = static_cast<int16_t>(static_cast<unsigned char>(got[at]) | static_cast<unsigned char>(got[at + 1]) << 8);
                peak = std::max(peak, std::abs(static_cast<int>(s)));
            }
            EXPECT_GT(peak, 4000) << "channel " << ch;
        }
    }
}

TEST(VaultDecodedAudio, WhatIsNotAConvertedRecordingIsRefusedOrGivenAsItIs) {
    vtest::VaultEnv env("decoded-refused");
    Through t;
    const fs::path A = env.vault / "rec.audio";
    const std::string wav = vtest::wav_tone(0.25);
    vtest::spit(A / "w.wav", wav);
    // At the converted recording's name: a WAV, a playlist naming another
    // file, and bytes that are no audio at all.
    vtest::spit(A / "asw.m4a", wav);
    // The playlist names a WAV that exists and can be read, so a decoder that followed it would
    // succeed; only a refusal shows that it was not followed.
    vtest::spit(A / "list.m4a", "#EXTM3U\n#EXTINF:1,\nfile:" + (A / "w.wav").string() + "\n");
    vtest::spit(A / "junk.m4a", "not a recording at all");
    // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test
    // instead of answering.
    ASSERT_EQ(::mkfifo((A / "fifo.m4a").c_str(), 0600), 0);
    const struct {
        const char * section;
        bool ok;
        nlohmann::json answer;
    } cases[] = {
        {"w", true, {{"b64", platform::base64_encode(wav)}, {"mime", "audio/wav"}}},
        {"asw", false, "The Ossler cannot read the recording."},
        {"list", false, "The Ossler cannot read the recording."},
        {"junk", false, "The Ossler cannot read the recording."},
        {"fifo", false, "The recording was not found."},
        {"none", false, "The recording was not found."},
        {"../rec", false, "The recording was not found."},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.section);
        Answer a = t.call("vault_load_audio",
                          nlohmann::json{{"id", "rec"}, {"section", c.section}, {"decoded", true}}.dump());
        EXPECT_EQ(a.ok, c.ok) << a.json;
        // Refusals are JSON strings and successes are objects, so one comparison serves both. For
        // "w" it also shows that a recording stored as WAV comes without the "converted" key.
        EXPECT_EQ(nlohmann::json::parse(a.json), c.answer);
    }
}

}  // namespace
