/*
 * Draws the menu bar icon as RGBA pixels: a rounded stone with a rim, a horizon line across it and
 * a sign for the current state. The geometry does not depend on state, so samples() works it out
 * once, on a grid finer than the pixels, and keeps it. pixels() then gives each sample an ink
 * between 0 and 1 according to state, theme and frame, and averages the samples of a pixel into
 * its alpha. Coordinates are in icon units with y growing downward and the centre at 18, 18.
 */
#include "menubar_art/art.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace menubar_art {

namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kCentre = 18.0f;
constexpr float kRimWidth = 2.6f;

// Cubic curve by its four weights, which sum to 1; t = 0 gives p[0] and t = 1 gives p[3].
Point bezier(const Point (&p)[4], float t) {
    const float u = 1.0f - t;
    const float a = u * u * u, b = 3.0f * u * u * t, c = 3.0f * u * t * t, d = t * t * t;
    return {a * p[0].x + b * p[1].x + c * p[2].x + d * p[3].x, a * p[0].y + b * p[1].y + c * p[2].y + d * p[3].y};
}

// Even-odd rule over the closed polygon.
bool inside_polygon(const std::vector<Point> & poly, float x, float y) {
    bool in = false;
    for (std::size_t i = 0; i < poly.size(); ++i) {
        const Point a = poly[i];
        const Point b = poly[(i + 1) % poly.size()];
        // One end counts as above and the other as not, so a corner exactly at height y is not
        // counted twice. It also rules out level edges, whose b.y - a.y would divide by zero
        // below.
        if ((a.y > y) != (b.y > y)) {
            const float cross = a.x + (y - a.y) * (b.x - a.x) / (b.y - a.y);
            if (x < cross) in = !in;
        }
    }
    return in;
}

float distance_to_outline(const std::vector<Point> & poly, float x, float y) {
    float best = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < poly.size(); ++i) {
        const Point a = poly[i];
        const Point b = poly[(i + 1) % poly.size()];
        const float dx = b.x - a.x, dy = b.y - a.y;
        const float len2 = dx * dx + dy * dy;
        // u is the place of the nearest point along the edge, held to 0 to 1 so that it stays
        // between the two ends. An edge of zero length is treated as its single point.
        float u = len2 == 0.0f ? 0.0f : ((x - a.x) * dx + (y - a.y) * dy) / len2;
        u = std::clamp(u, 0.0f, 1.0f);
        const float px = a.x + u * dx - x, py = a.y + u * dy - y;
        const float d = std::sqrt(px * px + py * py);
        if (!std::isnan(d) && d < best) best = d;
    }
    return best;
}

// The line must not be empty. Beyond either end the height stays that of the end point.
float horizon_height(const std::vector<Point> & line, float x) {
    if (x <= line.front().x) return line.front().y;
    for (std::size_t j = 1; j < line.size(); ++j) {
        if (x <= line[j].x) {
            // The earlier checks failed for a, so a.x < x <= b.x and the division below is never
            // by zero.
            const Point a = line[j - 1], b = line[j];
            return a.y + (x - a.x) / (b.x - a.x) * (b.y - a.y);
        }
    }
    return line.back().y;
}

// An exclamation mark: a bar 3.8 wide from y = 6 to 22, and a dot of radius 2.2 (4.84 is its
// square) centred at y = 27.
bool in_mark(float x, float y) {
    const float dx = x - 18.0f, dy = y - 27.0f;
    return (std::fabs(x - 18.0f) < 1.9f && std::fabs(y - 14.0f) < 8.0f) || dx * dx + dy * dy < 4.84f;
}

bool in_disc(float x, float y, float cx, float cy, float r2) {
    const float dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy < r2;
}

bool in_glyph(std::uint8_t state, float x, float y) {
    switch (state) {
        case kSpeaking: return in_disc(x, y, 18.0f, 18.0f, 90.6304f);
        case kListening: return in_disc(x, y, 18.0f, 18.0f, 35.4025f);
        case kSummarizing:
            return in_disc(x, y, 12.0f, 13.5f, 3.61f) || in_disc(x, y, 18.0f, 13.5f, 3.61f) ||
                   in_disc(x, y, 24.0f, 13.5f, 3.61f);
        default: return false;
    }
}

}  // namespace

std::vector<Point> stone(float size) {
    const float l = kCentre - size / 2.0f, r = kCentre + size / 2.0f;
    const float t = l, b = r;
    struct Quarter {
        float a0, cx, cy, rx, ry;
    };
    // Each quarter of an ellipse must end where the next begins, so the two radii along a side add
    // up to the full size, such as 0.45 + 0.55 along the top. With y downward, growing angles run
    // clockwise from the top.
    const Quarter quarters[4] = {
        {-90.0f, r - 0.45f * size, t + 0.55f * size, 0.45f * size, 0.55f * size},  // top right
        {0.0f, r - 0.5f * size, b - 0.45f * size, 0.5f * size, 0.45f * size},      // bottom right
        {90.0f, l + 0.5f * size, b - 0.5f * size, 0.5f * size, 0.5f * size},       // bottom left
        {180.0f, l + 0.55f * size, t + 0.5f * size, 0.55f * size, 0.5f * size},    // top left
    };
    std::vector<Point> out;
    out.reserve(96);
    for (const Quarter & q : quarters) {
        // 24 steps of 3.75 degrees cover 90. The end point is left to the next quarter, which
        // starts with it.
        for (int k = 0; k < 24; ++k) {
            const float a = (q.a0 + 3.75f * static_cast<float>(k)) * kPi / 180.0f;
            out.push_back({q.cx + q.rx * std::cos(a), q.cy + q.ry * std::sin(a)});
        }
    }
    return out;
}

std::vector<Point> horizon() {
    const Point first[4] = {{0, 37.5f}, {14, 32}, {26, 33}, {38, 36}};
    const Point second[4] = {{38, 36}, {48, 38.5f}, {56, 38}, {64, 34.5f}};
    std::vector<Point> design;
    design.reserve(81);
    // Stops short of t = 1, because the second curve starts at that same point; a repeated point
    // is avoided and only the last one is added by hand.
    for (int i = 0; i < 40; ++i) design.push_back(bezier(first, static_cast<float>(i) / 40.0f));
    for (int i = 0; i < 40; ++i) design.push_back(bezier(second, static_cast<float>(i) / 40.0f));
    design.push_back(second[3]);
    const float scale = 0.6049822f;  // 17 / 28.1
    // Moves the design point (32.4, 31.5) to the icon's centre. Its x range of 0 to 64 becomes
    // about -1.6 to 37.1, wider than the stone, which spans 1 to 35.
    for (Point & p : design) {
        p.x = (p.x - 32.4f) * scale + kCentre;
        p.y = (p.y - 31.5f) * scale + kCentre;
    }
    return design;
}

std::span<const Sample> samples() {
    // Built once and kept for the life of the process (never torn down, so
    // the icon ticker may still draw while the process ends).
    static std::vector<Sample> & table = *new std::vector<Sample>;
    static std::once_flag once;
    // Concurrent first callers wait here until the table is full. It is not resized afterwards, so
    // spans handed out stay valid.
    std::call_once(once, [] {
        const auto outline = stone(34.0f);
        const auto line = horizon();
        table.resize(static_cast<std::size_t>(kGrid) * kGrid);
        for (int r = 0; r < kGrid; ++r) {
            for (int c = 0; c < kGrid; ++c) {
                Sample & s = table[static_cast<std::size_t>(r) * kGrid + static_cast<std::size_t>(c)];
                s.x = (static_cast<float>(c) + 0.5f) / 6.0f;
                s.y = (static_cast<float>(r) + 0.5f) / 6.0f;
                s.inside = inside_polygon(outline, s.x, s.y);
                if (s.inside) {
                    if (distance_to_outline(outline, s.x, s.y) < kRimWidth) s.rim = true;
                    else s.below = s.y > horizon_height(line, s.x);
                }
                // Clockwise angle with 0 at the top: a point to the right gives 90, and one to the
                // left gives -90, which becomes 270.
                float angle = std::fmod(std::atan2(s.x - kCentre, kCentre - s.y) * 57.29578f, 360.0f);
                if (angle < 0) angle += 360.0f;
                s.angle = angle;
            }
        }
    });
    return table;
}

Image pixels(std::uint8_t state, bool dark, bool animate, std::uint32_t frame) {
    const auto table = samples();
    const std::uint32_t step = frame % 16;
    const float ground = dark ? 0.5f : 1.0f;
    const float sky = state == kNotHearing ? 0.0f : (dark ? 0.0f : 0.4f);
    // 16 steps of 22.5 degrees take the gap once round the rim.
    const float gap_centre = animate ? static_cast<float>(step) * 22.5f : 0.0f;
    // When animated, the mark for kNotHearing shows for 8 frames and is hidden for 8; for kProblem
    // it stays on.
    const bool mark = state == kProblem || (state == kNotHearing && (!animate || step < 8));
    // The glyph's ink over a background: solid on dark bars, cut out of the
    // background on light ones.
    const auto glyph = [dark](float background) { return dark ? 1.0f : (background > 0.0f ? 0.0f : 1.0f); };

    Image out{};
    const std::uint8_t colour = dark ? 255 : 0;
    for (int py = 0; py < kSize; ++py) {
        for (int px = 0; px < kSize; ++px) {
            float sum = 0.0f;
            for (int sr = 0; sr < kSub; ++sr) {
                const Sample * row = &table[static_cast<std::size_t>(py * kSub + sr) * kGrid + static_cast<std::size_t>(px * kSub)];
                for (int sc = 0; sc < kSub; ++sc) {
                    const Sample & s = row[sc];
                    float ink;
                    if (!s.inside) {
                        ink = 0.0f;
                    } else if (s.rim) {
                        ink = 1.0f;
                        if (state == kNotHearing) {
                            // The shift by 180 makes the difference wrap properly across the top.
                            // With an angle of 350 and a gap at 22.5, d is 147.5, which is 32.5
                            // from 180 and so inside the gap of 38 to either side.
                            float d = std::fmod(s.angle - gap_centre + 180.0f, 360.0f);
                            if (d < 0) d += 360.0f;
                            if (std::fabs(d - 180.0f) < 38.0f) ink = 0.0f;
                        }
                    } else if (mark && in_mark(s.x, s.y)) {
                        ink = glyph(s.below ? ground : sky);
                    } else if (s.below) {
                        // Tested before the glyph, so the ground hides whatever part of a glyph
                        // lies under the horizon; the mark, tested earlier, shows on both.
                        ink = ground;
                    } else if (in_glyph(state, s.x, s.y)) {
                        ink = glyph(sky);
                    } else {
                        ink = sky;
                    }
                    sum += ink;
                }
            }
            // 36 is six by six samples, so kSub has to be 6. With 18 samples fully inked, alpha is
            // 127.5, rounded to 128.
            const float alpha = std::round(sum / 36.0f * 255.0f);
            const std::size_t at = (static_cast<std::size_t>(py) * kSize + static_cast<std::size_t>(px)) * 4;
            out[at] = out[at + 1] = out[at + 2] = colour;
            out[at + 3] = static_cast<std::uint8_t>(std::min(alpha, 255.0f));
        }
    }
    return out;
}

}  // namespace menubar_art
