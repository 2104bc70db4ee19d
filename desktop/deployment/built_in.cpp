#include "deployment/built_in.h"

namespace deployment {

const std::string & built_in_account() {
    static const std::string s = OSSLER_BUILT_IN_ACCOUNT_URL;
    return s;
}

const std::string & built_in_rooms() {
    static const std::string s = OSSLER_BUILT_IN_ROOMS_URL;
    return s;
}

const std::string & built_in_service() {
    static const std::string s = OSSLER_BUILT_IN_SERVICE_URL;
    return s;
}

}  // namespace deployment
