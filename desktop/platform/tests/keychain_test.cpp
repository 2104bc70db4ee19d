#include <gtest/gtest.h>

#include "keyring_fixture.h"

namespace {

TEST(Keychain, StoresReplacesAndRemovesASecret) {
    OSSLER_REQUIRE_SECRET_SERVICE();
    const platform::keychain::Item item{"ossler-test-keychain", "roundtrip"};
    ASSERT_TRUE(platform::keychain::remove(item));
    auto none = platform::keychain::get(item);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->has_value());

    ASSERT_TRUE(platform::keychain::set(item, "test", "s3cret"));
    ASSERT_TRUE(platform::keychain::set(item, "test", "newer s3cret"));
    auto got = platform::keychain::get(item);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->value_or(""), "newer s3cret");

    EXPECT_FALSE(platform::keychain::set(item, "test", std::string("a\0b", 3)));
    ASSERT_TRUE(platform::keychain::remove(item));
    EXPECT_FALSE(platform::keychain::get(item)->has_value());
}

}  // namespace
