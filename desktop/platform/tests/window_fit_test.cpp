// The main window's first size fits the screen it opens on.
#include <gtest/gtest.h>

#include "platform/web_shell.h"

namespace {

// Each row gives a work area and the result expected for a requested 1280 x 920 with a minimum of
// 860 x 600. At 800 x 560 the minimum has to drop too, or it would exceed the window.
TEST(WindowFit, TheWindowNeverOpensLargerThanTheWorkArea) {
    const struct {
        const char * name;
        int area_width, area_height;
        int width, height, min_width, min_height;
    } cases[] = {
        {"a screen of 1280 x 800 (its panels take 32)", 1280, 768, 1280, 768, 860, 600},
        {"a large screen keeps the asked size", 2560, 1400, 1280, 920, 860, 600},
        {"a tiny screen shrinks the minimum too", 800, 560, 800, 560, 800, 560},
        {"an unknown area changes nothing", 0, 0, 1280, 920, 860, 600},
    };
    for (const auto & c : cases) {
        const auto f = platform::fit_window(1280, 920, 860, 600, c.area_width, c.area_height);
        // EXPECT lets the remaining rows run after a mismatch.
        EXPECT_EQ(f.width, c.width) << c.name;
        EXPECT_EQ(f.height, c.height) << c.name;
        EXPECT_EQ(f.min_width, c.min_width) << c.name;
        EXPECT_EQ(f.min_height, c.min_height) << c.name;
    }
}

}  // namespace
