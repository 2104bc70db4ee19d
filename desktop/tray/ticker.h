// The icon ticker: redraws the icon when its state changes and steps the
// spinner of the not-hearing state (16 frames, 75 ms each) unless the user
// asked for less motion. A still icon costs one check per second.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "commands/app.h"

namespace tray {

class Wake;

inline constexpr auto kFramePause = std::chrono::milliseconds(75);
inline constexpr auto kStillPause = std::chrono::milliseconds(1000);

// Runs until the status item is gone or the channel is closed.
void ticker(commands::AppHandle app, std::shared_ptr<Wake> wake);

}  // namespace tray
