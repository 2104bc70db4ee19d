// The built-in addresses of the online service, settings of the build
// (OSSLER_ACCOUNT_URL, OSSLER_ROOMS_URL, OSSLER_SERVICE_HOST): used when
// neither the pairing, the launch nor the account web app names others.
#pragma once

#include <string>

namespace deployment {

const std::string & built_in_account();  // the account web app
const std::string & built_in_rooms();    // the meeting rooms
const std::string & built_in_service();  // the meeting service's API; always trusted

}  // namespace deployment
