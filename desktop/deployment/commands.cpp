#include "deployment/commands.h"

#include "deployment/deployment.h"

namespace deployment {

void install_commands(commands::Routes & r) {
    r.add("deployment_get", [](commands::Request &) { return commands::Outcome::success(to_json(deployment_get())); });
}

}  // namespace deployment
