// The trusted-services commands: service_trust, service_trust_list,
// service_trust_approve and service_trust_forget.
#pragma once

#include "commands/routes.h"

namespace trust {

void install_commands(commands::Routes & routes);

}  // namespace trust
