// The status item in the desktop's panel (the menubar item): an icon, a
// tooltip and a menu. Every call may come from any thread; the change is
// carried out on the main thread and waited for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/window.h"

namespace platform {

struct MenuItem {
    enum class Kind { Normal, Separator, Quit };
    Kind kind = Kind::Normal;
    std::string id;    // reported back when chosen ("show", "line0", ...)
    std::string text;  // shown as written (no mnemonics)
};

using Menu = std::vector<MenuItem>;

// Rows top to bottom, 4 bytes per pixel (red, green, blue, alpha), alpha not
// premultiplied.
struct Pixmap {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

struct StatusItemSetup {
    std::string id;  // "menubar"
    std::string title;
    Pixmap light, dark;  // the icon for light and for dark panels
    std::string tooltip;
    Menu menu;
    // Called on the main thread with the id of a chosen Normal item. The
    // Quit item does not come here: it asks the application to quit.
    std::function<void(const std::string & id)> on_menu;
};

class StatusItem {
public:
    virtual ~StatusItem() = default;
    // Shows the icon; the item picks the light or the dark variant to match
    // the panel whenever it is drawn. False when not shown.
    virtual bool set_icon(const Pixmap & light, const Pixmap & dark) = 0;
    virtual bool set_tooltip(const std::string & text) = 0;
    virtual bool set_menu(const Menu & menu) = 0;
    // Where the item is on screen, when the panel has told.
    virtual std::optional<Rect> rect() = 0;
    // Whether a panel of the desktop shows the item now. False while none
    // does (stock GNOME has no panel for such items): the item then cannot
    // bring a hidden window back. Follows panels that start or end later.
    virtual bool shown() = 0;
    // Whether the user asked the desktop for less motion; true when unknown.
    virtual bool reduce_motion() = 0;
};

}  // namespace platform
