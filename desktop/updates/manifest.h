// The release manifest the update endpoint serves, and version order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "assets/config.h"
#include "platform/result.h"

namespace updates {

// This build's entry in a manifest's "platforms" object.
inline constexpr const char * kPlatformKey = "linux-x86_64";

struct Release {
    std::string version;
    std::string url;
    std::string signature;  // base64 of the .minisig file
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

// Reads the manifest: "version", optional "notes" and "pub_date", and
// "url" + "signature" from platforms[platform_key] or from the top level.
platform::Result<Release> read_manifest(std::string_view body, std::string_view platform_key = kPlatformKey);

// Semantic-version precedence: negative, zero or positive.
int compare(const assets::SemVer & a, const assets::SemVer & b);

}  // namespace updates
