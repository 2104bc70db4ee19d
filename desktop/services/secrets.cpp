/*
 * Builds keychain items whose account gains the launch's data folder when one is set: "token"
 * becomes "token@/tmp/x".
 */
#include "services/secrets.h"

#include "launch/launch.h"
#include "settings/settings.h"

namespace services {

platform::keychain::Item link_item(std::string_view name) {
    std::string account(name);
    if (const auto & dir = launch::current().dataDir) account.append("@").append(dir->string());
    return {settings::kAppId, std::move(account)};
}

}  // namespace services
