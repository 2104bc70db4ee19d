/*
 * Decides which shell operations a page may call. The table kSets maps each permission set to one
 * facility and its operations; main_capability grants sets by their identifiers, and permits looks
 * a command up in the sets that are both granted and of the right facility. Everything is constant
 * after the first use.
 */
#include "assets/permissions.h"

#include <algorithm>
#include <initializer_list>

namespace assets {

namespace {

// An initializer_list does not own its elements; the views here stay valid because the arrays
// behind kSets live as long as kSets itself.
struct PermissionSet {
    std::string_view id;
    std::string_view facility;
    std::initializer_list<std::string_view> ops;
};

// The default sets allow reading and event facilities only; window changes,
// dialogs and the updater are left out (the page asks the program's own
// commands for those).
const PermissionSet kSets[] = {
    {"core:app:default", "app",
     {"version", "name", "shell_version", "identifier", "bundle_type", "supports_multiple_windows", "register_listener",
      "remove_listener"}},
    {"core:event:default", "event", {"listen", "unlisten", "emit", "emit_to"}},
    {"core:image:default", "image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"core:menu:default", "menu",
     {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
      "set_as_app_menu", "set_as_window_menu", "set_as_help_menu_for_nsapp", "text", "set_text", "is_enabled",
      "set_enabled", "set_accelerator", "is_checked", "set_checked", "set_icon"}},
    {"core:path:default", "path",
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
    {"core:resources:default", "resources", {"close"}},
    {"core:tray:default", "tray",
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu", "set_show_menu_on_left_click",
      "set_title", "set_tooltip", "set_visible", "set_temp_dir_path"}},
    {"core:webview:default", "webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"core:window:default", "window",
     {"get_all_windows", "title", "theme", "inner_position", "outer_position", "inner_size", "outer_size",
      "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
      "scale_factor", "is_fullscreen", "is_maximized", "is_minimized", "is_focused", "is_decorated", "is_resizable",
      "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "is_always_on_top",
      "scene_identifier", "activity_name", "internal_toggle_maximize"}},
    {"core:window:allow-start-dragging", "window", {"start_dragging"}},
};

}  // namespace

const Capability & main_capability() {
    static const Capability cap = [] {
        Capability c;
        c.identifier = "main";
        c.windows = {"main"};
        c.local_only = true;
        // Every set in the table is granted, so adding an entry to kSets also opens its operations
        // to the main window.
        for (const auto & s : kSets) c.permissions.emplace_back(s.id);
        return c;
    }();
    return cap;
}

// Lists a set whether or not the capability grants it; "core:window:allow-start-dragging" gives
// the single text "window|start_dragging".
std::vector<std::string> operations_of(std::string_view permission) {
    std::vector<std::string> out;
    for (const auto & s : kSets) {
        if (s.id != permission) continue;
        for (const auto op : s.ops) out.push_back(std::string(s.facility) + "|" + std::string(op));
    }
    return out;
}

// The page's origin and the window label are tested before the name, so they also hold back the
// program's own commands.
bool permits(std::string_view window_label, bool own_page, std::string_view command) {
    const Capability & cap = main_capability();
    if (cap.local_only && !own_page) return false;
    if (std::find(cap.windows.begin(), cap.windows.end(), window_label) == cap.windows.end()) return false;
    constexpr std::string_view prefix = "plugin:";
    // A name without the prefix passes here unless it is empty; whether such a command exists is
    // for the dispatcher to say.
    if (!command.starts_with(prefix)) return !command.empty();
    const std::string_view rest = command.substr(prefix.size());
    const auto bar = rest.find('|');
    // "plugin:window" names no operation and is refused.
    if (bar == std::string_view::npos) return false;
    const std::string_view facility = rest.substr(0, bar);
    // Only the first bar splits the name: in "plugin:window|a|b" the operation is "a|b", which no
    // set lists.
    const std::string_view op = rest.substr(bar + 1);
    for (const auto & s : kSets) {
        // Several sets may share a facility, so a miss moves on to the next set.
        // "plugin:window|start_dragging" is not in "core:window:default" and is found in the later
        // window set.
        if (s.facility != facility) continue;
        if (std::find(cap.permissions.begin(), cap.permissions.end(), s.id) == cap.permissions.end()) continue;
        if (std::find(s.ops.begin(), s.ops.end(), op) != s.ops.end()) return true;
    }
    return false;
}

}  // namespace assets
