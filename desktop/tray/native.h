// The icon on the status item: both appearance variants drawn on the calling
// thread and handed to the item, which shows the one that matches the panel.
#pragma once

#include <cstdint>

#include "commands/app.h"
#include "menubar_art/art.h"
#include "platform/status_item.h"

namespace tray::native {

// A drawn image as the status item takes it (straight alpha).
platform::Pixmap pixmap(const menubar_art::Image & image);

// Draws the light and dark images and shows them; true when the status item
// shows the new image.
bool put(const commands::AppHandle & app, std::uint8_t state, bool animate, std::uint32_t frame);

// Whether the user asked for less motion; true when it cannot be known (also
// when the status item does not exist).
bool reduce_motion(const commands::AppHandle & app);

}  // namespace tray::native
