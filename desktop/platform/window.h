// The main window as the rest of the program sees it. Changes are posted to
// the main thread and return at once (failures are ignored); questions are
// asked on the main thread and waited for, and answer none when the answer
// cannot be known (no window, the event loop has ended, or the windowing
// system does not tell, as Wayland does not for positions).
#pragma once

#include <cstdint>
#include <optional>

namespace platform {

struct Position {
    std::int32_t x = 0, y = 0;
    bool operator==(const Position &) const = default;
};

struct Size {
    std::uint32_t width = 0, height = 0;
    bool operator==(const Size &) const = default;
};

// A rectangle on screen; `logical` when given in logical units (multiply by
// the scale factor for physical pixels).
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool logical = false;
};

class Window {
public:
    virtual ~Window() = default;

    virtual void unminimize() = 0;
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void focus() = 0;
    virtual void set_inner_size(Size physical) = 0;
    virtual void set_outer_position(Position physical) = 0;
    // The smallest inner size the user may give the window, in logical
    // units; none removes it.
    virtual void set_min_size(std::optional<Size> logical) = 0;

    virtual std::optional<Position> outer_position() = 0;  // physical pixels
    virtual std::optional<Size> inner_size() = 0;          // physical pixels
    virtual std::optional<double> scale_factor() = 0;
    virtual std::optional<bool> is_fullscreen() = 0;
    virtual std::optional<bool> is_visible() = 0;
};

}  // namespace platform
