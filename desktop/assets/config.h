// The application's fixed configuration: names, version, the main window,
// the worker programs and the updater settings; it names only what this
// build ships (there are no application-bundle icons here). Values the maker
// chooses at build time (identifier, service host, updater key) come from
// CMake cache variables (see module.cmake).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace assets {

struct SemVer {
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre;  // pre-release text after "-", empty for a release
};

// "1.2.3", "1.2.3-beta.1" (build metadata after "+" is ignored); nothing for anything else.
std::optional<SemVer> parse_semver(std::string_view text);

struct WindowConfig {
    std::string label;
    std::string page;
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // base64 text of the minisign public key file (152 characters); empty: no key built in
    bool require_signed_version = true;
};

struct AppConfig {
    std::string product_name;
    std::string package_name;
    std::string description;
    std::string version;
    SemVer semver;
    std::string identifier;
    std::string dev_url;  // the development server the shell may load from instead of the embedded files
    std::vector<WindowConfig> windows;  // the first one is the main window
    // The workers this build ships next to the executable. The speaker
    // separator is not among them: it is looked for there when a refine job
    // needs it, and is unavailable when it is missing.
    std::vector<std::string> workers;
    std::optional<std::string> content_security_policy;  // none is configured
    bool shell_global = true;  // the page gets the shell's command and event object
    UpdaterConfig updater;
};

// The configuration of this build.
const AppConfig & app_config();

// The update manifest address on a service host ("https://host" + "/ossler/latest.json").
std::string update_endpoint(std::string_view service_host);

// Whether a text is a well-formed updater key (152 base64 characters of a minisign public key file).
bool valid_pubkey(std::string_view pubkey);

}  // namespace assets
