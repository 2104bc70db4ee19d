#include "services/secrets.h"

#include <sodium.h>

#include "launch/launch.h"
#include "settings/settings.h"

namespace services {

namespace {

constexpr const char * kSeedName = "agent-identity-seed";

bool is_seed(std::string_view text) {
    unsigned char bytes[33];
    std::size_t len = 0;
    const char * end = nullptr;
    if (sodium_init() < 0) return false;
    if (sodium_base642bin(bytes, sizeof bytes, text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return false;
    return end == text.data() + text.size() && len == 32;
}

}  // namespace

platform::keychain::Item link_item(std::string_view name) {
    std::string account(name);
    if (const auto & dir = launch::current().dataDir) account.append("@").append(dir->string());
    return {settings::kAppId, std::move(account)};
}

platform::Result<std::optional<std::string>> agent_seed_get() { return platform::keychain::get(link_item(kSeedName)); }

platform::Status agent_seed_set(std::string_view seed) {
    if (!is_seed(seed)) return platform::fail("agent seed must be 32 bytes, base64url");
    return platform::keychain::set(link_item(kSeedName), "Tavelle Ossler meeting-agent identity", seed);
}

platform::Status agent_seed_forget() { return platform::keychain::remove(link_item(kSeedName)); }

}  // namespace services
