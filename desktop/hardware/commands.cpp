/*
 * Answers the machine_profile command with a profile gathered anew on each call, as JSON.
 */
#include "hardware/commands.h"

#include "hardware/machine.h"

namespace hardware {

void install_commands(commands::Routes & r) {
    r.add("machine_profile", [](commands::Request &) { return commands::Outcome::success(machine_profile().to_json()); });
}

}  // namespace hardware
