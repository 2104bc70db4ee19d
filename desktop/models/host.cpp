/*
 * Reads the environment afresh on each call, so the host and CA file can change while the program
 * runs.
 */
#include "models/host.h"

#include <cstdlib>

namespace models {

std::string request_url(std::string_view pinned) {
    const char * host = std::getenv("OSSLER_MODEL_HOST");
    if (!host || !*host || !pinned.starts_with(kModelHost)) return std::string(pinned);
    std::string_view base(host);
    if (!base.starts_with("https://")) return std::string(pinned);
    while (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base) + std::string(pinned.substr(kModelHost.size()));
}

std::string trusted_ca() {
    const char * ca = std::getenv("OSSLER_TEST_MODEL_CA");
    return ca ? std::string(ca) : std::string();
}

}  // namespace models
