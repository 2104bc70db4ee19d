// The program's one Base64 codec: strict decoding with the messages the
// callers pass on, and the encoder the stream and the vault use.
#include <gtest/gtest.h>

#include "platform/base64.h"

namespace {

TEST(Base64, StrictStandardAlphabet) {
    const struct {
        const char * in;
        bool ok;
        // Two refusals look at leftover bits: in "QR==" the R is 17 (010001), whose low four bits
        // belong to no byte and must be zero, and in "QUJ=" the J is 9 (001001), whose low two
        // must be.
        std::string out;  // decoded bytes or the message
    } cases[] = {
        {"", true, ""},
        {"QQ==", true, "A"},
        {"QUI=", true, "AB"},
        {"QUJD", true, "ABC"},
        {"+/+/", true, "\xFB\xFF\xBF"},
        {"QQ", false, "Invalid padding"},
        {"QUI", false, "Invalid padding"},
        {"QQ===", false, "Invalid padding"},
        {"QUJDRA===", false, "Invalid padding"},
        {"QUJDR", false, "Invalid input length: 5"},
        {"QU*D", false, "Invalid symbol 42, offset 2."},
        {"QUJD-_==", false, "Invalid symbol 45, offset 4."},
        {"QQ=A", false, "Invalid symbol 61, offset 2."},
        {"QR==", false, "Invalid last symbol 82, offset 1."},
        {"QUJ=", false, "Invalid last symbol 74, offset 2."},
        {"QU JD", false, "Invalid symbol 32, offset 2."},
    };
    for (const auto & c : cases) {
        auto r = platform::base64_decode(c.in);
        // Stops the test on a mismatch, so the next line takes the value only from a success and
        // the error only from a failure.
        ASSERT_EQ(r.ok(), c.ok) << c.in;
        EXPECT_EQ(c.ok ? r.value() : r.error(), c.out) << c.in;
    }
}

TEST(Base64, EncodesPaddedAndReusesTheOutput) {
    EXPECT_EQ(platform::base64_encode(""), "");
    EXPECT_EQ(platform::base64_encode("A"), "QQ==");
    EXPECT_EQ(platform::base64_encode("\xFB\xFF\xBF"), "+/+/");
    // The longer old content shows that the encoder replaces the string rather than appending to
    // it.
    std::string out = "left over from a longer block";
    const unsigned char block[] = {'A', 'B'};
    platform::base64_encode_into(block, out);
    EXPECT_EQ(out, "QUI=");
    std::string bytes;
    // Covers each byte value, zero included; 256 is 85 groups of three and one byte over, so the
    // encoding also ends in padding.
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    EXPECT_EQ(platform::base64_decode(platform::base64_encode(bytes)).value(), bytes);
}

}  // namespace
