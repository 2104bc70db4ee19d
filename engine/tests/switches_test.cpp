// How the switch table reads a variable: a flag and a text leave "" and a
// leading '0' off, while a presence switch counts any value, "" too (the
// multi-talker switches always read so; a change would turn them off for
// users who set them empty).
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/switches.h"

namespace {

using transcribe::switches::Flag;
using transcribe::switches::Presence;
using transcribe::switches::Read;
using transcribe::switches::Text;

constexpr const char * kName = "TRANSCRIBE_TEST_SWITCH";

TEST(Switches, EachKindReadsItsWay) {
    const struct {
        const char * value;  // null: unset
        bool flag;
        const char * text;  // null: no value
        bool present;
    } cases[] = {
        {nullptr, false, nullptr, false}, {"", false, nullptr, true}, {"0", false, "0", true},
        {"1", true, "1", true},           {"masked", true, "masked", true},
    };
    constexpr Flag flag{.name = kName, .when = Read::each_run};
    constexpr Text text{.name = kName, .when = Read::each_run};
    constexpr Presence presence{.name = kName, .when = Read::each_run};
    for (const auto & c : cases) {
        const char * shown = c.value ? c.value : "(unset)";
        if (c.value) {
            setenv(kName, c.value, 1);
        } else {
            unsetenv(kName);
        }
        EXPECT_EQ(flag.on(), c.flag) << shown;
        EXPECT_EQ(text.on(), c.flag) << shown;
        if (c.text) {
            ASSERT_NE(text.value(), nullptr) << shown;
            EXPECT_STREQ(text.value(), c.text);
        } else {
            EXPECT_EQ(text.value(), nullptr) << shown;
        }
        EXPECT_EQ(presence.set(), c.present) << shown;
    }
    unsetenv(kName);
}

}  // namespace
