// Reading WAV bytes: what passes, and the reason given for everything else.
#include "engine/wav.h"
#include "fixtures.h"

namespace engine_test {
namespace {

std::string fmt_of(const WavSpec & w) { return chunk("fmt ", fmt_body(w)); }

// A WAVE_FORMAT_EXTENSIBLE "fmt " chunk whose sub-format begins with `sub`.
std::string extensible_fmt(uint16_t sub, uint16_t bits) {
    // The extension fields below follow the plain fmt body in this order. They make up the 22
    // bytes declared: 2 for valid bits, 4 for the mask and 16 for the GUID.
    std::string b = fmt_body({.tag = 0xFFFE, .bits = bits, .samples = {}});
    put16(b, 22);       // extension size
    put16(b, bits);     // valid bits
    put32(b, 0x4);      // channel mask
    put16(b, sub);      // the GUID's first two bytes hold the format tag
    // Filler for the rest of the GUID. The reader must decide by the first two bytes alone, as the
    // extensible cases expect.
    b += std::string(14, '\x01');
    return chunk("fmt ", b);
}

TEST(Wav, AcceptedLayouts) {
    const std::vector<int16_t> s = {0, 16384, -32768, 32767, -1};
    // Samples are divided by 32768, a power of two, so these floats are exact and can be compared
    // with EXPECT_EQ. The pair -32768 and 32767 shows that the range reaches -1.0 but stays just
    // below 1.0.
    const std::vector<float> want = {0.0f, 0.5f, -1.0f, 32767 / 32768.0f, -1 / 32768.0f};
    struct Case {
        const char * name;
        std::string bytes;
        std::size_t samples;
    };
    // Every case holds the same five samples, so one list of expected values serves all. "INFOabc"
    // is 7 bytes long, so the LIST case depends on padding as well. With the extra "z" the data is
    // 11 bytes, which still makes 5 samples. The third argument of chunk sets the declared size
    // apart from the real one.
    const Case cases[] = {
        {"plain", wav({.samples = s}), 5},
        {"a LIST chunk before fmt", riff(chunk("LIST", "INFOabc") + fmt_of({}) + chunk("data", pcm(s))), 5},
        {"an odd chunk is padded", riff(fmt_of({}) + chunk("junk", "x") + chunk("data", pcm(s))), 5},
        {"extensible PCM", riff(extensible_fmt(1, 16) + chunk("data", pcm(s))), 5},
        {"a last odd byte is ignored", riff(fmt_of({}) + chunk("data", pcm(s) + "z")), 5},
        {"open-ended data size reads to the end", riff(fmt_of({}) + chunk("data", pcm(s), 0xFFFFFFFF)), 5},
    };
    for (const Case & c : cases) {
        auto r = engine::read_wav(c.bytes);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        // Stops before the loop below could index past a shorter result.
        ASSERT_EQ(r->size(), c.samples) << c.name;
        for (std::size_t i = 0; i < c.samples; ++i) EXPECT_EQ((*r)[i], want[i]) << c.name << " sample " << i;
    }
}

TEST(Wav, RefusalsSayWhatIsWrong) {
    const std::vector<int16_t> s = tone(100);
    std::string no_riff = wav({.samples = s});
    no_riff[0] = 'X';
    std::string avi = wav({.samples = s});
    // The form type stands at offset 8, after "RIFF" and the 4-byte size.
    avi.replace(8, 4, "AVI ");
    struct Case {
        const char * name;
        std::string bytes;
        std::string reason;
    };
    // The 40-byte LIST filler lifts the file over the 44-byte minimum; RIFF header and fmt chunk
    // alone are 36 bytes and would be refused as not a WAV file. The format tag is judged before
    // the bit depth, so ADPCM with 4 bits is named by its format. For the cut file, 100 samples
    // make 200 bytes declared, and 144 bytes less the 44-byte header leave 100.
    const Case cases[] = {
        {"fewer than 44 bytes", wav({.samples = s}).substr(0, 43), "The audio data is not a WAV file."},
        {"not RIFF", no_riff, "The audio data is not a WAV file."},
        {"RIFF but not WAVE", avi, "The audio data is not a WAV file."},
        {"no data chunk", riff(fmt_of({}) + chunk("LIST", std::string(40, 'i'))), "The WAV file has no data chunk."},
        {"a chunk runs past the end", riff(fmt_of({}) + chunk("LIST", std::string(40, 'i'), 400)),
         "The WAV file has no data chunk."},
        {"data before fmt", riff(chunk("data", pcm(s)) + fmt_of({})), "The WAV file has no format chunk."},
        {"fmt too short", riff(chunk("fmt ", "abcdefgh") + chunk("data", pcm(s))), "The WAV file has no format chunk."},
        {"stereo", wav({.channels = 2, .samples = s}), "unsupported wav (2ch/16bit)"},
        {"8-bit", wav({.bits = 8, .samples = s}), "unsupported wav (1ch/8bit)"},
        {"44.1 kHz", wav({.rate = 44100, .samples = s}), "unsupported wav (44100 Hz)"},
        {"8 kHz", wav({.rate = 8000, .samples = s}), "unsupported wav (8000 Hz)"},
        {"float", wav({.tag = 3, .bits = 32, .samples = s}), "unsupported wav (float samples)"},
        {"extensible float", riff(extensible_fmt(3, 32) + chunk("data", pcm(s))), "unsupported wav (float samples)"},
        {"ADPCM", wav({.tag = 2, .bits = 4, .samples = s}), "unsupported wav (format 0x0002)"},
        {"cut short", wav({.samples = s}).substr(0, 144),
         "The WAV file is cut short: its data chunk declares 200 bytes, 100 are present."},
        {"no samples", wav({}), "The WAV file holds no samples."},
        {"one byte of data", riff(fmt_of({}) + chunk("data", "a")), "The WAV file holds no samples."},
    };
    for (const Case & c : cases) {
        auto r = engine::read_wav(c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.reason) << c.name;
    }
}

}  // namespace
}  // namespace engine_test
