// What the page in the main window may call of the shell's own facilities.
// Shell facilities are addressed "plugin:<facility>|<operation>" (for example
// "plugin:window|is_fullscreen"); every other name is one of the program's
// own commands, which the dispatcher answers or refuses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace assets {

struct Capability {
    std::string identifier;            // "main"
    std::vector<std::string> windows;  // window labels it applies to
    bool local_only = true;            // only the application's own pages
    std::vector<std::string> permissions;  // permission set identifiers
};

const Capability & main_capability();

// The operations a permission set allows, as "<facility>|<operation>"; empty for an unknown set.
std::vector<std::string> operations_of(std::string_view permission);

// Whether a call from a page may run: the window's label, whether the page
// is one of the application's own, and the command name.
bool permits(std::string_view window_label, bool own_page, std::string_view command);

}  // namespace assets
