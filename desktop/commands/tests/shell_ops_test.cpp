#include <gtest/gtest.h>

#include "commands/shell_ops.h"

namespace {

TEST(Base64, StrictStandardAlphabet) {
    const struct {
        const char * in;
        bool ok;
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
        auto r = commands::decode_base64(c.in);
        ASSERT_EQ(r.ok(), c.ok) << c.in;
        EXPECT_EQ(c.ok ? r.value() : r.error(), c.out) << c.in;
    }
}

TEST(OpenExternal, OnlyWebAddressesWithAHost) {
    EXPECT_EQ(commands::external_address(" https://example.com ").value_or(""), "https://example.com/");
    EXPECT_EQ(commands::external_address("http://example.com/a b").value_or(""), "http://example.com/a%20b");
    for (const char * bad : {"mailto:x@y.z", "file:///etc/passwd", "https://", "ftp://example.com/", "example.com", "",
                             "javascript:alert(1)"})
        EXPECT_FALSE(commands::external_address(bad).has_value()) << bad;
}

}  // namespace
