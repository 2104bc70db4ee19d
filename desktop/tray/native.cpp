/*
 * Draws the menubar icon in its light and dark variants and passes both to the status item, which
 * is looked up afresh on each call because it may have gone since the last one.
 */
#include "tray/native.h"

namespace tray::native {

platform::Pixmap pixmap(const menubar_art::Image & image) {
    return platform::Pixmap{menubar_art::kSize, menubar_art::kSize, std::vector<std::uint8_t>(image.begin(), image.end())};
}

bool put(const commands::AppHandle & app, std::uint8_t state, bool animate, std::uint32_t frame) {
    auto item = app ? app->status_item("menubar") : nullptr;
    // Tested before drawing, so no images are made without an item to show them.
    if (!item) return false;
    const auto light = pixmap(menubar_art::pixels(state, false, animate, frame));
    const auto dark = pixmap(menubar_art::pixels(state, true, animate, frame));
    return item->set_icon(light, dark);
}

bool reduce_motion(const commands::AppHandle & app) {
    auto item = app ? app->status_item("menubar") : nullptr;
    if (!item) return true;
    return item->reduce_motion();
}

}  // namespace tray::native
