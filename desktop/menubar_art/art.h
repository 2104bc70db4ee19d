// The menubar icon, drawn pixel by pixel: a pebble outline with a solid rim
// holding a small landscape (a rolling horizon between sky and ground) and a
// glyph for the icon state. No image files are involved.
//
// Drawing space: 36 x 36 units, one unit per output pixel, origin top left,
// y downward, centre (18, 18). Angles around the centre are degrees
// clockwise from straight up.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace menubar_art {

inline constexpr int kSize = 36;                          // pixels per side
inline constexpr int kSub = 6;                            // samples per pixel per direction
inline constexpr int kGrid = kSize * kSub;                // 216 samples per side
inline constexpr std::size_t kImageBytes = kSize * kSize * 4;  // 5,184

struct Point {
    float x = 0, y = 0;
};

// One sub-pixel sample with its geometry worked out once.
struct Sample {
    float x = 0, y = 0;
    float angle = 0;     // direction from the centre, [0, 360)
    bool inside = false; // inside the stone outline
    bool rim = false;    // inside and closer than 2.6 units to the outline
    bool below = false;  // inside, not rim, below the horizon
};

// The stone outline for a square of `size` units centred on (18, 18): four
// quarter ellipses of 24 points each (96 points), a closed polygon.
std::vector<Point> stone(float size);

// The horizon: two cubic Bezier curves sampled at 40 steps each plus the end
// point (81 points, x increasing), mapped into drawing space.
std::vector<Point> horizon();

// All 216 x 216 samples in row-major order, built once on first use.
std::span<const Sample> samples();

// Icon states chosen by the menubar view.
enum : std::uint8_t {
    kProblem = 0,
    kNotHearing = 1,
    kSpeaking = 2,
    kListening = 3,
    kSummarizing = 4,
    kIdle = 5,
};

using Image = std::array<std::uint8_t, kImageBytes>;

// The 36 x 36 RGBA image (rows top to bottom, alpha not premultiplied) for an
// icon state, the dark or light menu bar, animation on or off and a frame.
// Colour is white for dark, black for light; only alpha varies.
Image pixels(std::uint8_t state, bool dark, bool animate, std::uint32_t frame);

}  // namespace menubar_art
