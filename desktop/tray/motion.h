// The main window between the screen and the panel's status item: hiding
// it with a short shrink toward the item, and bringing it back.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "commands/app.h"
#include "platform/window.h"

namespace tray {

// The window's outer position and inner size, physical pixels.
struct Frame {
    platform::Position position;
    platform::Size size;
    bool operator==(const Frame &) const = default;
};

// The hide animation's bookkeeping (tray::shrink::SHRINK).
struct Shrink {
    std::uint64_t running = 0;  // generation under way; 0: none
    std::uint64_t latest = 0;   // last generation handed out
    std::optional<Frame> saved; // the frame before the first shrink
};
Shrink shrink_state();

// Unminimises, shows and focuses the main window (posted, not waited for);
// a shrink under way stops and puts the window back. Never fails.
void show_window(const commands::AppHandle & app);

// Hides the main window: with a 12-step shrink toward the status item when
// its place on screen and the window's frame are known and the window is not
// full screen, otherwise at once. A hide during a shrink does nothing.
// Refused (false, the window stays) while no panel shows the status item:
// nothing on screen could bring the window back.
bool hide_to_menubar(const commands::AppHandle & app);

// One step of the shrink: the window's size and outer position after step
// i of 12, from the start frame toward the target point.
Frame shrink_step(const Frame & start, double target_x, double target_y, int i);

}  // namespace tray
