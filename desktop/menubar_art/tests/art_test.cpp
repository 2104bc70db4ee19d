// The icon's pixel rules: outline, horizon, sample table and the alpha of
// chosen pixels in every state and appearance.
#include <gtest/gtest.h>

#include <cmath>

#include "menubar_art/art.h"

namespace {

using menubar_art::pixels;

// Pixels lie row by row, four bytes each with alpha last, so (17, 10) reads byte (10 * 36 + 17) *
// 4 + 3 = 1511. Both coordinates must lie in 0 to 35: an x of 36 would silently read the next row.
int alpha(const menubar_art::Image & img, int px, int py) { return img[static_cast<std::size_t>((py * 36 + px) * 4 + 3)]; }

// Pixels whose 36 samples share one classification, found in the table.
template <class Pred>
std::vector<std::pair<int, int>> pixels_where(Pred pred) {
    const auto table = menubar_art::samples();
    std::vector<std::pair<int, int>> out;
    for (int py = 0; py < 36; ++py)
        for (int px = 0; px < 36; ++px) {
            bool all = true;
            // Testing `all` in both loop conditions leaves the pixel at its first failing sample.
            for (int sr = 0; sr < 6 && all; ++sr)
                for (int sc = 0; sc < 6 && all; ++sc)
                    all = pred(table[static_cast<std::size_t>((py * 6 + sr) * 216 + px * 6 + sc)]);
            if (all) out.emplace_back(px, py);
        }
    return out;
}

TEST(MenubarArtGeometry, OutlineHorizonAndTable) {
    // A square of 34 units around (18, 18) runs from 1 to 35, which gives the extremes expected
    // below. With 24 points to a quarter, the quarters begin at indexes 0, 24, 48 and 72.
    const auto outline = menubar_art::stone(34);
    ASSERT_EQ(outline.size(), 96u);
    EXPECT_NEAR(outline[0].x, 19.7f, 1e-4);  // top right quarter begins straight up
    EXPECT_NEAR(outline[0].y, 1.0f, 1e-4);
    EXPECT_NEAR(outline[24].x, 35.0f, 1e-4);  // bottom right begins at the right edge
    EXPECT_NEAR(outline[48].y, 35.0f, 1e-4);  // bottom left begins at the bottom
    EXPECT_NEAR(outline[72].x, 1.0f, 1e-4);   // top left begins at the left edge

    const auto line = menubar_art::horizon();
    ASSERT_EQ(line.size(), 81u);
    EXPECT_NEAR(line.front().x, -1.60f, 0.01);
    EXPECT_NEAR(line.front().y, 21.63f, 0.01);
    // The first curve fills indexes 0 to 39, so index 40 is the joint where the second one starts.
    EXPECT_NEAR(line[40].x, 21.39f, 0.01);
    EXPECT_NEAR(line[40].y, 20.72f, 0.01);
    EXPECT_NEAR(line.back().x, 37.12f, 0.01);
    EXPECT_NEAR(line.back().y, 19.81f, 0.01);
    // Strictly increasing x means one height for each x; a joint point stored twice would fail
    // here.
    for (std::size_t i = 1; i < line.size(); ++i) EXPECT_LT(line[i - 1].x, line[i].x) << i;

    const auto table = menubar_art::samples();
    ASSERT_EQ(table.size(), 216u * 216u);
    const auto & s = table[5 * 216 + 7];  // row 5, column 7
    // Samples sit in the middle of their cell: column 7 gives (7 + 0.5) / 6 = 1.25.
    EXPECT_FLOAT_EQ(s.x, 7.5f / 6);
    EXPECT_FLOAT_EQ(s.y, 5.5f / 6);
    for (const auto & t : table) {
        // A sample outside the outline must carry neither of the other two flags.
        ASSERT_TRUE(t.inside || (!t.rim && !t.below));
        ASSERT_FALSE(t.rim && t.below);
        ASSERT_GE(t.angle, 0.0f);
        ASSERT_LT(t.angle, 360.0f);
    }
    // Straight right of the centre lies at 90 degrees, straight down at 180.
    const auto & right = table[108 * 216 + 200];
    // Sample row 108 lies at 108.5 / 6 = 18.08, just below the centre, so the angle is about 90.3
    // and needs the tolerance.
    EXPECT_NEAR(right.angle, 90.0f, 0.5);
    const auto & down = table[200 * 216 + 108];
    EXPECT_NEAR(down.angle, 180.0f, 0.5);
}

TEST(MenubarArtPixels, CornersAreEmptyAndColourFollowsAppearance) {
    // State 6 is one past the last named state, so unnamed values are covered too.
    for (std::uint8_t state = 0; state <= 6; ++state)
        for (bool dark : {false, true})
            for (bool animate : {false, true}) {
                const auto img = pixels(state, dark, animate, 3);
                for (auto [x, y] : {std::pair{0, 0}, {35, 0}, {0, 35}, {35, 35}})
                    EXPECT_EQ(alpha(img, x, y), 0) << int(state) << dark << animate;
                // Colour is compared even where alpha is 0, since empty pixels must carry it as
                // well.
                for (std::size_t i = 0; i < img.size(); i += 4) {
                    ASSERT_EQ(img[i], dark ? 255 : 0);
                    ASSERT_EQ(img[i + 1], img[i]);
                    ASSERT_EQ(img[i + 2], img[i]);
                }
            }
}

TEST(MenubarArtPixels, FullRimPixelsAreOpaque) {
    // Pixels that only partly overlap the rim are left out, because just the fully covered ones
    // must reach exactly 255.
    const auto rim = pixels_where([](const menubar_art::Sample & s) { return s.rim; });
    // An empty list would let the loops below pass without checking anything.
    ASSERT_GT(rim.size(), 20u);
    // State 1 is missing because its rim has a gap even when it stands still.
    for (std::uint8_t state : {0, 2, 3, 4, 5})
        for (bool dark : {false, true}) {
            const auto img = pixels(state, dark, false, 0);
            for (auto [x, y] : rim) EXPECT_EQ(alpha(img, x, y), 255) << int(state) << " " << x << "," << y;
        }
}

struct PixelCase {
    const char * what;
    std::uint8_t state;
    bool dark, animate;
    std::uint32_t frame;
    int x, y;
    int alpha;
};

TEST(MenubarArtPixels, ChosenPixels) {
    // The expected alphas are shares of 255: the light sky's 102 is 0.4 * 255, and the dark
    // ground's 128 is 127.5 rounded up. For state 1, frame 4 of 16 is a quarter turn, so the gap
    // that starts straight up then lies at 90 degrees.
    const PixelCase cases[] = {
        {"ground, light", 5, false, false, 0, 18, 28, 255},
        {"ground, dark: half of 255 rounded away from zero", 5, true, false, 0, 18, 28, 128},
        {"sky, light", 5, false, false, 0, 18, 8, 102},
        {"sky, dark", 5, true, false, 0, 18, 8, 0},
        {"large sun centre, light: cut out", 2, false, false, 0, 18, 18, 0},
        {"large sun centre, dark", 2, true, false, 0, 18, 18, 255},
        {"small sun centre, light", 3, false, false, 0, 18, 18, 0},
        {"small sun centre, dark", 3, true, false, 0, 18, 18, 255},
        {"large sun reaches further than the small one", 2, true, false, 0, 10, 16, 255},
        {"small sun does not reach there", 3, true, false, 0, 10, 16, 0},
        {"sun sets behind the ground, dark", 2, true, false, 0, 18, 24, 128},
        {"summary dot, dark", 4, true, false, 0, 12, 13, 255},
        {"summary dot, light", 4, false, false, 0, 12, 13, 0},
        {"exclamation bar, dark", 0, true, false, 0, 17, 10, 255},
        {"exclamation bar, light: cut out of the sky", 0, false, false, 0, 17, 10, 0},
        {"exclamation dot in the ground, dark", 0, true, false, 0, 17, 26, 255},
        {"state 1 sky is empty, light", 1, false, false, 0, 10, 12, 0},
        {"state 1 bar over the empty sky, light: solid", 1, false, false, 0, 17, 10, 255},
        {"state 1 dot in the ground, light: cut out", 1, false, false, 0, 17, 26, 0},
        {"state 1 still: gap straight up", 1, true, false, 0, 18, 2, 0},
        {"state 5: no gap straight up", 5, true, false, 0, 18, 2, 255},
        {"state 1 still: bottom rim solid", 1, true, false, 0, 18, 33, 255},
        {"state 1 frame 4: gap at the right", 1, true, true, 4, 33, 18, 0},
        {"state 1 frame 0: right rim solid", 1, true, true, 0, 33, 18, 255},
        {"state 1 frame 7: mark shown", 1, true, true, 7, 17, 10, 255},
        {"state 1 frame 8: mark hidden", 1, true, true, 8, 17, 10, 0},
        {"state 1 frame 15: mark hidden", 1, true, true, 15, 17, 10, 0},
        {"a state above 5 draws like 5", 9, false, false, 0, 18, 8, 102},
    };
    for (const auto & c : cases) {
        const auto img = pixels(c.state, c.dark, c.animate, c.frame);
        EXPECT_EQ(alpha(img, c.x, c.y), c.alpha) << c.what;
    }
}

TEST(MenubarArtPixels, FramesWrapAndImagesRepeat) {
    // State 1 repeats after 16 frames, so frame 16 equals 0 and frame 21 equals 5.
    EXPECT_EQ(pixels(1, true, true, 16), pixels(1, true, true, 0));
    EXPECT_EQ(pixels(1, false, true, 21), pixels(1, false, true, 5));
    EXPECT_EQ(pixels(3, false, false, 0), pixels(3, false, false, 0));
    // Only state 1 animates; other states ignore the frame.
    EXPECT_EQ(pixels(2, true, true, 3), pixels(2, true, false, 0));
    // Neighbouring frames must differ, or an icon that never moved would pass the wrap checks
    // above.
    EXPECT_NE(pixels(1, true, true, 3), pixels(1, true, true, 4));
}

}  // namespace
