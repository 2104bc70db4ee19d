// Mixing, picking and converting one batch of sound-output audio.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "capture.h"

namespace {

using tapwell::Converter;
using tapwell::InputBuffer;

// Feeds small float buffers to the converter and compares the result with samples worked out by
// hand. One helper wraps floats as an InputBuffer, Converter::process appends bytes to a vector,
// and this function turns those back into 16-bit numbers, low byte first. A converter keeps its
// read position between calls, so a fresh one is made wherever carrying that position is not the
// point.
std::vector<int16_t> samples_of(const std::vector<unsigned char> & bytes) {
    std::vector<int16_t> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
        out.push_back(static_cast<int16_t>(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8)));
    return out;
}

// The result points into `v`, so the vector must outlive the call to process. The second field
// counts bytes, 4 for each float.
InputBuffer buffer(const std::vector<float> & v, uint32_t channels) { return {channels, v.size() * 4, v.data()}; }

TEST(Capture, ToSample) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Scaling by 32767 cuts toward zero: 0.5 gives 16383.5 and so 16383. Values beyond full scale,
    // infinity too, stop at 32767 or -32767, and NaN comes out as 32767.
    const std::pair<float, int16_t> cases[] = {
        {1.0f, 32767}, {1.5f, 32767}, {-1.0f, -32767}, {-2.0f, -32767}, {0.5f, 16383}, {-0.5f, -16383},
        {0.0f, 0},     {nan, 32767},  {1e-6f, 0},       {-std::numeric_limits<float>::infinity(), -32767},
    };
    for (const auto & [v, want] : cases) EXPECT_EQ(tapwell::to_sample(v), want) << v;
}

TEST(Capture, PicksSamplesAtTheSourceRate) {
    struct Case {
        const char * name;
        double rate;
        std::size_t frames;
        std::vector<std::size_t> first_picks;  // indices of the first samples written
        std::size_t count;
        // Position carried into the next batch; 0.0 means it is not checked. At 48 kHz the step is
        // 3, so 171 picks reach 513, which is 1 past the 512 frames.
        double phase;
    };
    const Case cases[] = {
        {"48 kHz: every third", 48000, 512, {0, 3, 6, 9}, 171, 1.0},
        {"44.1 kHz", 44100, 512, {0, 2, 5, 8}, 186, 0.0},
        {"16 kHz: every sample", 16000, 100, {0, 1, 2, 3}, 100, 0.0},
        {"8 kHz: each sample twice", 8000, 10, {0, 0, 1, 1}, 20, 0.0},
    };
    for (const Case & c : cases) {
        // Sample i holds i / 32767, so a picked value names its index.
        std::vector<float> v(c.frames);
        // The offset adds about 0.03 after scaling, so a rounding error in the division cannot
        // leave the value just below i and have it cut to i - 1.
        for (std::size_t i = 0; i < c.frames; ++i) v[i] = static_cast<float>(i) / 32767.0f + 1e-6f;
        Converter conv(c.rate);
        std::vector<unsigned char> out;
        const InputBuffer b = buffer(v, 1);
        EXPECT_EQ(conv.process({&b, 1}, out), c.frames) << c.name;
        const auto s = samples_of(out);
        ASSERT_EQ(s.size(), c.count) << c.name;
        for (std::size_t k = 0; k < c.first_picks.size(); ++k) EXPECT_EQ(s[k], static_cast<int16_t>(c.first_picks[k])) << c.name;
        if (c.phase > 0) {
            EXPECT_DOUBLE_EQ(conv.phase(), c.phase) << c.name;
        }
    }
}

TEST(Capture, ThePositionCarriesIntoTheNextBatch) {
    Converter conv(48000);
    std::vector<float> v(512);
    // A second batch wrongly starting at index 0 would read 0, 3, 6 instead of 1, 4, 0.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 7) / 32767.0f + 1e-6f;
    std::vector<unsigned char> out;
    const InputBuffer b = buffer(v, 1);
    conv.process({&b, 1}, out);
    out.clear();
    conv.process({&b, 1}, out);  // starts at index 1: 1, 4, 7, ...
    const auto s = samples_of(out);
    ASSERT_GE(s.size(), 3u);
    EXPECT_EQ(s[0], 1);
    EXPECT_EQ(s[1], 4);
    EXPECT_EQ(s[2], 0);  // index 7
}

TEST(Capture, MixesBuffersToMono) {
    struct Case {
        const char * name;
        std::vector<std::vector<float>> data;
        std::vector<uint32_t> channels;
        std::vector<int16_t> want;
    };
    // Channels within a buffer are averaged: 0.5 and 0.3 give 0.4, scaled to 13106.8 and cut to
    // 13106. Separate buffers are summed: 0.6 + 0.6 is 1.2, which clips to 32767.
    const Case cases[] = {
        {"stereo frames average", {{0.5f, -0.5f, 0.5f, 0.3f}}, {2}, {0, 13106}},
        {"zero channels count as one", {{0.5f, 0.25f}}, {0}, {16383, 8191}},
        {"one-channel buffers add up", {{0.6f, 0.1f}, {0.6f, 0.1f}}, {1, 1}, {32767, 6553}},
        {"a later longer buffer adds to the first frames only", {{0.1f}, {0.1f, 0.9f}}, {1, 1}, {6553}},
        {"a later shorter buffer adds to its own frames", {{0.1f, 0.1f}, {0.2f}}, {1, 1}, {9830, 3276}},
        {"a buffer shorter than one frame is skipped", {{0.9f}, {0.5f, 0.5f}}, {2, 1}, {16383, 16383}},
    };
    for (const Case & c : cases) {
        std::vector<InputBuffer> bufs;
        for (std::size_t i = 0; i < c.data.size(); ++i) bufs.push_back(buffer(c.data[i], c.channels[i]));
        Converter conv(16000);
        std::vector<unsigned char> out;
        conv.process(bufs, out);
        EXPECT_EQ(samples_of(out), c.want) << c.name;
    }
}

TEST(Capture, NothingUsableWritesNothing) {
    Converter conv(48000);
    std::vector<float> tiny = {0.5f};
    // The first buffer has no data; the second holds 4 bytes where a two-channel frame needs 8.
    const InputBuffer bufs[] = {{1, 4, nullptr}, {2, 4, tiny.data()}};
    std::vector<unsigned char> out;
    EXPECT_EQ(conv.process(bufs, out), 0u);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(conv.phase(), 0.0);
}

TEST(Capture, Texts) {
    EXPECT_EQ(tapwell::rate_text(48000), "48000.0");
    EXPECT_EQ(tapwell::rate_text(44100.5), "44100.5");
    EXPECT_EQ(tapwell::shortest(0.5f), "0.5");
    EXPECT_EQ(tapwell::shortest(0.0f), "0");
    EXPECT_EQ(tapwell::shortest(0.1f), "0.1");
    const std::vector<float> block = {0.25f, -0.75f, 0.5f};
    EXPECT_EQ(tapwell::peak_of(block), 0.75f);
}

}  // namespace
