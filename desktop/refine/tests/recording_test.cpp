// Section recordings: WAV parsing and writing, channel plans, the echo gate
// and decoding through the vault and the converter.
#include <gtest/gtest.h>

#include <cmath>

#include "i18n/i18n.h"
#include "refine/recording.h"
#include "support.h"
#include "vault/fence.h"
#include "vault/recordings.h"

namespace {

using namespace refine;
namespace fs = std::filesystem;

// Checks how a section's recording becomes 16 kHz samples. The small builders put WAV files
// together chunk by chunk, so that odd orders and wrong sizes can be given to the parser; further
// tests cover the writer, the channel plan and the echo gate. The fixture then reads recordings
// from a temporary vault, with a scripted ffmpeg placed first on PATH where the test must control
// the converter. The last tests use the real ffmpeg, which has to be installed.
std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

// `size` lets the header state another length than the body has, such as 1000 for 8 bytes. No pad
// byte is added after an odd body; the caller appends it.
std::string chunk(const std::string & id, const std::string & body, std::optional<uint32_t> size = std::nullopt) {
    return id + le32(size ? *size : static_cast<uint32_t>(body.size())) + body;
}

// Gives the 16-byte PCM form. One channel at 16000 Hz with 16 bits has 32000 bytes per second and
// 2 bytes per frame. Channels, frame size and bits are written as one byte and a zero, so they
// must stay below 256.
std::string fmt_body(uint16_t code, uint16_t ch, uint32_t rate, uint16_t bits) {
    std::string b;
    b += std::string{static_cast<char>(code & 0xFF), static_cast<char>(code >> 8)};
    // Braces make a string of two characters here; parentheses would mean a count and a fill
    // character.
    b += std::string{static_cast<char>(ch), 0};
    b += le32(rate);
    b += le32(rate * ch * bits / 8);
    b += std::string{static_cast<char>(ch * bits / 8), 0};
    b += std::string{static_cast<char>(bits), 0};
    return b;
}

// The RIFF size is left at 0. Cases built this way still parse, so the parser does not depend on
// that field.
std::string riff(const std::string & chunks) { return "RIFF" + le32(0) + "WAVE" + chunks; }

TEST(ParseWav, AcceptsOnly16kHz16BitWithOneOrTwoChannels) {
    // The length is given because the bytes include zeros, at which a plain C string would end.
    const std::string pcm4 = std::string("\x01\x00\x02\x00\xff\xff\x00\x80", 8);  // 1, 2, -1, -32768
    // The data chunk is judged by the format read so far, so one that comes before fmt, or after a
    // fmt of only 10 bytes, reports zeros. Data stated as 1000 bytes with 8 present gives four
    // samples, and 5 bytes give two.
    struct Case {
        const char * name;
        std::string bytes;
        std::string error;  // "" for success
        uint16_t channels;
        std::vector<int16_t> samples;
    } cases[] = {
        {"mono", rtest::wav_bytes(16000, 1, {1, 2, -1, -32768}), "", 1, {1, 2, -1, -32768}},
        {"stereo", rtest::wav_bytes(16000, 2, {5, 6, 7, 8}), "", 2, {5, 6, 7, 8}},
        {"extensible PCM", rtest::wav_bytes(16000, 1, {3, 4}, 1, 16, true), "", 1, {3, 4}},
        {"too short", "RIFF", "Not a valid RIFF/WAVE file.", 0, {}},
        {"not RIFF", "RIFX" + rtest::wav_bytes(16000, 1, {1}).substr(4), "Not a valid RIFF/WAVE file.", 0, {}},
        {"44.1 kHz", rtest::wav_bytes(44100, 2, {1, 2}), "Unsupported WAV format (fmt=1, bits=16, rate=44100, ch=2).", 0, {}},
        {"float", rtest::wav_bytes(16000, 1, {0, 0}, 3, 32), "Unsupported WAV format (fmt=3, bits=32, rate=16000, ch=1).", 0, {}},
        {"extensible float", rtest::wav_bytes(16000, 1, {0, 0}, 3, 32, true),
         "Unsupported WAV format (fmt=3, bits=32, rate=16000, ch=1).", 0, {}},
        {"three channels", rtest::wav_bytes(16000, 3, {1, 2, 3}), "Unsupported WAV format (fmt=1, bits=16, rate=16000, ch=3).", 0, {}},
        {"data before fmt", riff(chunk("data", pcm4) + chunk("fmt ", fmt_body(1, 1, 16000, 16))),
         "Unsupported WAV format (fmt=0, bits=0, rate=0, ch=0).", 0, {}},
        {"short fmt changes nothing", riff(chunk("fmt ", std::string(10, '\0')) + chunk("data", pcm4) + std::string(32, '\0')),
         "Unsupported WAV format (fmt=0, bits=0, rate=0, ch=0).", 0, {}},
        {"no data chunk", riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("LIST", std::string(20, 'x'))),
         "WAV file has no data chunk.", 0, {}},
        {"data size past the end is cut", riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", pcm4, 1000)), "", 1,
         {1, 2, -1, -32768}},
        {"odd data loses its last byte", riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", pcm4.substr(0, 5))), "", 1,
         {1, 2}},
        {"odd chunk skipped with its pad byte",
         riff(chunk("fmt ", fmt_body(1, 2, 16000, 16)) + chunk("LIST", "abc") + std::string(1, '\0') + chunk("data", pcm4)), "", 2,
         {1, 2, -1, -32768}},
        {"later fmt replaces the first",
         riff(chunk("fmt ", fmt_body(1, 1, 44100, 16)) + chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", pcm4)), "", 1,
         {1, 2, -1, -32768}},
    };
    for (const auto & c : cases) {
        const auto r = parse_wav_16k(c.bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
            EXPECT_EQ(r->channels, c.channels) << c.name;
            // Samples stay interleaved: the stereo case gives four values for two frames.
            EXPECT_EQ(r->samples, c.samples) << c.name;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

TEST(WriteWav, WritesTheHeaderAndTheSamplesLittleEndian) {
    rtest::TempDir dir;
    // No samples is a valid input and gives a file of just the header.
    ASSERT_TRUE(write_wav_16k_mono(dir / "empty.wav", {}).ok());
    const std::string empty = rtest::read_file(dir / "empty.wav");
    // 36 is the 44-byte header without its first 8 bytes, and 32000 is 16000 samples of 2 bytes
    // each second.
    EXPECT_EQ(empty, "RIFF" + le32(36) + "WAVEfmt " + le32(16) + std::string("\x01\x00\x01\x00", 4) + le32(16000) +
                         le32(32000) + std::string("\x02\x00\x10\x00", 4) + "data" + le32(0));
    ASSERT_TRUE(write_wav_16k_mono(dir / "two.wav", {1, -2}).ok());
    const std::string two = rtest::read_file(dir / "two.wav");
    // 44 bytes of header and two samples of 2 bytes. The RIFF size grows by the same 4, from 36 to
    // 40.
    EXPECT_EQ(two.size(), 48u);
    EXPECT_EQ(two.substr(4, 4), le32(40));
    EXPECT_EQ(two.substr(40), le32(4) + std::string("\x01\x00\xfe\xff", 4));
    // What is written reads back.
    auto back = parse_wav_16k(two);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->samples, (std::vector<int16_t>{1, -2}));
}

TEST(WriteWav, TheRiffSizeOfTheLargestFileIsCapped) {
    // This many samples take 4294967294 bytes, which still fits in 32 bits. Adding 36 for the RIFF
    // size does not, and without the cap the field would wrap round to 34.
    const std::string h = wav_header_16k_mono(2147483647ull);
    EXPECT_EQ(h.substr(4, 4), le32(0xFFFFFFFFu));
    EXPECT_EQ(h.substr(40, 4), le32(4294967294u));
}

TEST(WriteWav, AFailedWriteGivesTheTemporaryFileText) {
    // The expected texts are English, so the language is fixed first.
    i18n::set_active("en");
    ::testing::internal::CaptureStderr();
    // The parent folder does not exist, and the writer does not create it.
    const auto r = write_wav_16k_mono("/nonexistent-folder/x/words.wav", {1, 2});
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "The Ossler could not write a temporary file.");
    // Searching backwards from position 0 tests for a prefix, so the log may go on after this
    // text.
    EXPECT_EQ(log.rfind("[refine] could not write /nonexistent-folder/x/words.wav: No such file or directory (os error 2)", 0),
              0u)
        << log;
}

TEST(ChannelPlan, FollowsTheRequestAndTheLayout) {
    struct Case {
        const char * channel;
        const char * layout;
        // Each entry is a channel name and a flag, which is set just for mic. A stereo request
        // lists sys before mic and falls back to mono on a mono recording. Asking a mono recording
        // for mic or sys gives an empty plan, as does the unknown name "both".
        ChannelPlan want;
    } cases[] = {
        {"mono", "stereo", {{"mono", false}}},
        {"mono", "mono", {{"mono", false}}},
        {"mic", "stereo", {{"mic", true}}},
        {"mic", "mono", {}},
        {"sys", "stereo", {{"sys", false}}},
        {"sys", "mono", {}},
        {"stereo", "stereo", {{"sys", false}, {"mic", true}}},
        {"stereo", "mono", {{"mono", false}}},
        {"both", "stereo", {}},
    };
    for (const auto & c : cases) EXPECT_EQ(channels_of(c.channel, c.layout), c.want) << c.channel << " " << c.layout;
}

TEST(PickChannel, TakesOneChannelOfTheRecording) {
    const DecodedPcm mono{{1, 2, 3}, 1};
    // Seven values make three whole frames; the 4 has no partner and is missing from each channel.
    const DecodedPcm stereo{{1, 10, 2, 20, 3, 30, 4}, 2};  // a last half frame is dropped
    struct Case {
        const DecodedPcm * pcm;
        const char * name;
        bool gate;
        // On a stereo recording "mono" gives the first channel, the same as mic, and not a mix: 1,
        // 2, 3. A mono recording has no mic or sys, so those give nothing instead of falling back.
        std::vector<int16_t> want;
    } cases[] = {
        {&mono, "mono", false, {1, 2, 3}}, {&mono, "mic", false, {}},   {&mono, "mic", true, {}},
        {&mono, "sys", false, {}},         {&stereo, "mono", false, {1, 2, 3}}, {&stereo, "mic", false, {1, 2, 3}},
        {&stereo, "sys", false, {10, 20, 30}},
    };
    for (const auto & c : cases) EXPECT_EQ(c.pcm->pick(c.name, c.gate), c.want) << c.name << " " << c.pcm->channels;
}

// A two-channel recording whose windows have constant levels.
DecodedPcm levels(const std::vector<std::tuple<std::size_t, int16_t, int16_t>> & windows) {
    DecodedPcm p;
    p.channels = 2;
    for (const auto & [frames, mic, sys] : windows)
        for (std::size_t i = 0; i < frames; ++i) {
            // The microphone comes first in each frame, the order in which pick tells the two
            // channels apart.
            p.samples.push_back(mic);
            p.samples.push_back(sys);
        }
    return p;
}

TEST(PickChannel, TheEchoGateSilencesWindowsWhereTheSystemSoundIsLouder) {
    // Scales a level to 16 bits, so 0.1 becomes 3277. Levels must stay below 1, as 1.0 would give
    // 32768, one more than the type holds.
    const auto level = [](double v) { return static_cast<int16_t>(std::lround(v * 32768)); };
    // A louder system channel is not enough to clear the window: against 0.1 the microphone is
    // silenced at 0.08 but kept at 0.09. The system must also pass 0.015, which is 491.52 in
    // samples, so 491 and 492 lie on either side.
    struct Case {
        const char * name;
        double mic, sys;
        bool cleared;
    } cases[] = {
        {"system 0.1, microphone 0.08", 0.08, 0.1, true},
        {"system 0.1, microphone 0.09", 0.09, 0.1, false},
        {"system just below 0.015", 0.001, 491.0 / 32768, false},
        {"system just above 0.015", 0.001, 492.0 / 32768, true},
        {"microphone louder", 0.5, 0.2, false},
    };
    for (const auto & c : cases) {
        const DecodedPcm p = levels({{1600, level(c.mic), level(c.sys)}});
        const auto mic = p.pick("mic", true);
        // A silenced window is filled with zeros, not cut out, so later samples keep their time.
        ASSERT_EQ(mic.size(), 1600u) << c.name;
        const int16_t want = c.cleared ? 0 : level(c.mic);
        // The recording is exactly one window long, so its first and last samples show that the
        // whole of it was treated alike.
        EXPECT_EQ(mic.front(), want) << c.name;
        EXPECT_EQ(mic.back(), want) << c.name;
        // Without the gate the microphone is untouched.
        EXPECT_EQ(p.pick("mic", false).front(), level(c.mic)) << c.name;
    }
}

TEST(PickChannel, WindowsOf2000FramesAre1600And400AndJudgedApart) {
    // Echo over the first 1600 frames; the last 400 frames hold speech on
    // the microphone with a quiet system channel.
    const DecodedPcm p = levels({{1600, 1000, 5000}, {400, 1000, 0}});
    // In the first window the system's 5000 is well above the microphone's 1000. In the short last
    // window the system is at 0, so the same 1000 is kept.
    const auto mic = p.pick("mic", true);
    ASSERT_EQ(mic.size(), 2000u);
    EXPECT_EQ(mic[0], 0);
    EXPECT_EQ(mic[1599], 0);
    EXPECT_EQ(mic[1600], 1000);
    EXPECT_EQ(mic[1999], 1000);
    // A window is judged as a whole: 1200 echo frames and 400 frames of
    // loud speech in the second window leave it as it is.
    const DecodedPcm q = levels({{2800, 1000, 5000}, {400, 9000, 0}});
    const auto m2 = q.pick("mic", true);
    EXPECT_EQ(m2[1599], 0);
    // This frame is echo like those of the first window, but it keeps its value because the 9000s
    // at the end of its window raise the microphone's level.
    EXPECT_EQ(m2[1600], 1000);
    EXPECT_EQ(m2[3199], 9000);
}

class ReadRecording : public ::testing::Test {
protected:
    rtest::TempDir vault;
    rtest::TempDir bin;
    // Takes the vault's path when the fixture is built, so `vault` has to be declared before it.
    std::vector<fs::path> folders{vault.path()};
    void SetUp() override { i18n::set_active("en"); }

    // A converter that records its call and copies `out` to its last argument.
    void fake_ffmpeg(const std::string & out_bytes, int code = 0) {
        // The script copies this file at each call, so calling the helper again changes what the
        // next conversion gives.
        rtest::write_file(bin / "out.wav", out_bytes);
        // The empty loop leaves the last argument, the output path, in `last`. The copy is made
        // before the exit, so even a failing converter leaves an output file.
        rtest::script(bin / "ffmpeg", "echo called >> " + (bin / "calls").string() +
                                          "\nfor last; do :; done\ncp " + (bin / "out.wav").string() +
                                          " \"$last\"\nexit " + std::to_string(code));
    }
    // The file stays until it is removed, so a test with several conversions must delete it
    // between them.
    bool converter_called() { return fs::exists(bin / "calls"); }
};

TEST_F(ReadRecording, A16kHzWavIsReadWithoutTheConverter) {
    // An empty output could not be parsed, so using the converter by mistake would also show as a
    // failed read.
    fake_ffmpeg("");
    rtest::PathFront front(bin.path());
    rtest::put_recording(vault.path(), "s1", "a", "wav", rtest::wav_bytes(16000, 2, {1, 2, 3, 4}));
    const auto r = read_recording(folders, "s1", "a", {});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->channels, 2);
    EXPECT_EQ(r->samples, (std::vector<int16_t>{1, 2, 3, 4}));
    EXPECT_FALSE(converter_called());
}

TEST_F(ReadRecording, AWavInAnotherFormOrDamagedGoesThroughTheConverterQuietly) {
    // The parser refuses both files, one for its rate and one because its data comes before its
    // format. Either way the converter is tried next instead of giving up.
    for (const std::string & bytes :
         {rtest::wav_bytes(44100, 2, {1, 2}), riff(chunk("data", "\1\0\2\0") + chunk("fmt ", fmt_body(1, 1, 16000, 16)))}) {
        // Without this, the second round would pass on the first round's call.
        fs::remove_all(bin.path() / "calls");
        fake_ffmpeg(rtest::wav_bytes(16000, 1, {7, 8, 9}));
        rtest::PathFront front(bin.path());
        rtest::put_recording(vault.path(), "s1", "a", "wav", bytes);
        ::testing::internal::CaptureStderr();
        const auto r = read_recording(folders, "s1", "a", {});
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.ok()) << r.error();
        // These are the converter's samples, not the ones stored in the vault.
        EXPECT_EQ(r->samples, (std::vector<int16_t>{7, 8, 9}));
        EXPECT_TRUE(converter_called());
        // Falling back to the converter is no failure, so nothing is logged.
        EXPECT_EQ(log, "");
    }
}

TEST_F(ReadRecording, FailuresBecomeCatalogueTexts) {
    const fs::path rec = rtest::put_recording(vault.path(), "s1", "a", "m4a", "not audio");
    struct Case {
        const char * name;
        std::string out;
        // The exit code is looked at first. With code 0 the output is still parsed, and a WAV at
        // 8000 Hz is refused there.
        int code;
        std::string text;
        std::string log;
    } cases[] = {
        {"the converter fails", "", 1, "The Ossler could not read the recording of this section.",
         "[refine] could not read " + rec.string() + ": ffmpeg ended with exit code 1\n"},
        {"the converter writes no usable WAV", rtest::wav_bytes(8000, 1, {1}), 0,
         "The Ossler could not read the recording of this section.",
         "[refine] could not read " + rec.string() + ": Unsupported WAV format (fmt=1, bits=16, rate=8000, ch=1).\n"},
    };
    for (const auto & c : cases) {
        fake_ffmpeg(c.out, c.code);
        rtest::PathFront front(bin.path());
        ::testing::internal::CaptureStderr();
        const auto r = read_recording(folders, "s1", "a", {});
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.text) << c.name;
        // The log names the recording and the cause, while the user's text is the same for both
        // causes.
        EXPECT_EQ(log, c.log) << c.name;
    }
    EXPECT_EQ(read_recording(folders, "s1", "nothing", {}).error(), "The recording of this section is missing.");
    // No temporary folder for the copy.
    const char * old_tmp = std::getenv("TMPDIR");
    // Copied because setenv may change the memory that getenv's pointer refers to. Later the
    // pointer is only tested for null.
    const std::string kept = old_tmp ? old_tmp : "";
    ::setenv("TMPDIR", (vault.path() / "no-such-folder").c_str(), 1);
    ::testing::internal::CaptureStderr();
    // TMPDIR now names a folder that does not exist, so the read fails before any conversion and
    // gives the text about temporary files.
    const auto no_temp = read_recording(folders, "s1", "a", {});
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (old_tmp) {
        ::setenv("TMPDIR", kept.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_EQ(no_temp.error(), "The Ossler could not write a temporary file.");
    EXPECT_EQ(log.rfind("[refine] no folder for a copy of the recording: ", 0), 0u) << log;
    // An id that leads out of the audio folder counts as a missing recording, even when a
    // generation is given for it.
    EXPECT_EQ(read_recording(folders, "s1", "../a", {{"../a", 1}}).error(), "The recording of this section is missing.");
}

TEST_F(ReadRecording, AGenerationReadsACopyOnlyWhileItHolds) {
    rtest::put_recording(vault.path(), "s1", "a", "wav", rtest::wav_bytes(16000, 1, {4, 5}));
    // The fence belongs to the section's path without an extension. Its value is the generation
    // that the reads below are compared with.
    vault::fence_of(vault::audio_dir(vault.path(), "s1") / "a")->value = 7;
    const auto held = read_recording(folders, "s1", "a", {{"a", 7}});
    ASSERT_TRUE(held.ok()) << held.error();
    EXPECT_EQ(held->samples, (std::vector<int16_t>{4, 5}));
    // Generation 6 is no longer current. The 7 given for b does not help, though it equals the
    // fence's value.
    const auto moved = read_recording(folders, "s1", "a", {{"a", 6}, {"b", 7}});
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error(), "The recording of this section changed while the Ossler worked.");
    // Only the named section's generation counts.
    EXPECT_TRUE(read_recording(folders, "s1", "a", {{"b", 1}}).ok());
}

// 1 s of a tone as MPEG-4 audio at `path`, written by the real converter.
void make_m4a(const fs::path & path) {
    // ffmpeg does not create missing folders for its output.
    fs::create_directories(path.parent_path());
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=440:duration=1' -ac 1 -ar 44100 "
                            "-c:a aac '" + path.string() + "'";
    // A failed assertion here leaves only this helper; the test that called it goes on.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(ReadRecording, ARecordingThatNamesOtherFilesIsUnreadable) {
    // Another file on this computer the recording must never reach.
    const fs::path other = bin / "other" / "secret.m4a";
    // The file is real and can be decoded, so a refusal below cannot come from a missing target.
    make_m4a(other);
    const std::string entry = "#EXTINF:1,\n" + other.string() + "\n";
    struct Case {
        const char * name;
        std::string bytes;
    } cases[] = {
        {"playlist", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n" + entry + "#EXT-X-ENDLIST\n"},
        {"concat list", "ffconcat version 1.0\nfile '" + other.string() + "'\n"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        // Both lists are stored under the audio extension and replace each other. No script is put
        // on PATH here, so the real converter reads them.
        const fs::path rec = rtest::put_recording(vault.path(), "s1", "a", "m4a", c.bytes);
        ::testing::internal::CaptureStderr();
        const auto r = read_recording(folders, "s1", "a", {});
        const std::string log = ::testing::internal::GetCapturedStderr();
        // If the read did succeed, the message tells how many samples came out.
        ASSERT_FALSE(r.ok()) << "decoded " << r->samples.size() << " samples";
        EXPECT_EQ(r.error(), "The Ossler could not read the recording of this section.");
        // The code's number is left open, as it is the real ffmpeg that chooses it.
        EXPECT_NE(log.find("[refine] could not read " + rec.string() + ": ffmpeg ended with exit code"), std::string::npos) << log;
    }
}

TEST_F(ReadRecording, RealRecordingsAreDecodedWithTheirChannels) {
    // Real converter round trips: 1 s of a tone at 44.1 kHz comes back as
    // 16 kHz samples with the recording's channels.
    const std::string two_tones = "-f lavfi -i 'sine=frequency=440:duration=1' -f lavfi -i 'sine=frequency=880:duration=1' "
                                  "-filter_complex '[0][1]amerge=inputs=2' -ac 2";
    const std::string one_tone = "-f lavfi -i 'sine=frequency=440:duration=1' -ac 1";
    struct Case {
        // Each case has a section of its own, so no recording of an earlier case can be picked up
        // in its place.
        const char * section;
        const char * ext;
        std::string source;
        std::string codec;
        uint16_t channels;
    } cases[] = {
        {"a", "m4a", two_tones, "aac", 2},
        {"b", "m4a", one_tone, "aac", 1},
        {"c", "wav", two_tones, "pcm_s16le", 2},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.ext) + " with " + std::to_string(c.channels) + " channels");
        const fs::path rec = vault.path() / "s1.audio" / (std::string(c.section) + "." + c.ext);
        fs::create_directories(rec.parent_path());
        // At 44100 Hz even the WAV case is refused by the parser and has to go through the
        // converter.
        const std::string cmd = "ffmpeg -nostdin -loglevel error -y " + c.source + " -ar 44100 -c:a " + c.codec + " '" +
                                rec.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const std::string before = rtest::read_file(rec);
        const auto r = read_recording(folders, "s1", c.section, {});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->channels, c.channels);
        // Divided by the channels to count frames: one second is 16000. The tenth allowed either
        // way leaves room for the padding that AAC adds.
        EXPECT_NEAR(static_cast<double>(r->samples.size()) / c.channels, 16000.0, 1600.0);
        EXPECT_EQ(rtest::read_file(rec), before);  // read in place, never changed
    }
}

}  // namespace
