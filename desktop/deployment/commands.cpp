/*
 * Registers deployment_get, whose handler asks paired_account for the address on every call, so a
 * changed pairing is picked up.
 */
#include "deployment/commands.h"

#include <utility>

#include "deployment/deployment.h"

namespace deployment {

void install_commands(commands::Routes & r, PairedAccount paired_account) {
    r.add("deployment_get", [paired_account = std::move(paired_account)](commands::Request &) {
        return commands::Outcome::success(to_json(of(paired_account())));
    });
}

}  // namespace deployment
