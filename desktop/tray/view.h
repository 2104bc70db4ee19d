// What a snapshot looks like in the menu bar: the tooltip, the lines at the
// top of the menu, the item texts and the icon state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "i18n/i18n.h"
#include "platform/status_item.h"
#include "tray/snapshot.h"

namespace tray {

struct View {
    std::string tooltip;
    std::vector<std::string> lines;  // zero to four
    std::string show;
    std::string quit;
    std::optional<std::string> stop;
    std::optional<std::string> restart;
    std::uint8_t icon = 5;  // 0 problem ... 5 idle (menubar_art states)

    bool operator==(const View &) const = default;
};

// Builds every text and the icon state; changes nothing.
View view(const Snapshot & s);

// One text of the snapshot's locale: "en", "de", "de-x-du" and "de-x-sie"
// as sent, anything else (also empty) the back end's active locale.
std::string say(std::string_view locale, std::string_view key, const i18n::Pairs & pairs = {});

// The line of names heard recently, when there are any.
std::optional<std::string> heard_line(const Snapshot & s);

// The menu for a view: its lines ("line0", ...), a separator, "show",
// "stop" and "restart" when present, a separator and the quit item.
platform::Menu menu(const View & v);

}  // namespace tray
