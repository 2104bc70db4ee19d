#include "deployment/built_in.h"

namespace deployment {

// These live as long as the process: a room's closing call that the quit
// stopped waiting for may still read them while static objects are destroyed.

const std::string & built_in_account() {
    static const std::string * s = new std::string(OSSLER_BUILT_IN_ACCOUNT_URL);
    return *s;
}

const std::string & built_in_rooms() {
    static const std::string * s = new std::string(OSSLER_BUILT_IN_ROOMS_URL);
    return *s;
}

const std::string & built_in_service() {
    static const std::string * s = new std::string(OSSLER_BUILT_IN_SERVICE_URL);
    return *s;
}

}  // namespace deployment
