#include "launch/commands.h"

#include "launch/launch.h"

namespace launch {

void install_commands(commands::Routes & r) {
    r.add("launch_settings", [](commands::Request &) { return commands::Outcome::success(current().to_json()); });
}

}  // namespace launch
