/*
 * Builds the one configuration object of the program from literals and build-time macros, and
 * holds the text checks around it. The object is made on the first call of app_config, which runs
 * parse_semver and update_endpoint on the macro values; valid_pubkey is left to the caller, since
 * an empty key is a legal setting.
 */
#include "assets/config.h"

#include <charconv>

#include "assets/build_settings.h"
#include "platform/base64.h"

namespace assets {

namespace {

// Accepts plain decimal digits only: "0" passes, "02", "" and "3x" do not, and a value too large
// for unsigned fails through r.ec.
bool number(std::string_view s, unsigned & out) {
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    // Build metadata goes first, because it may hold a dash: "1.2.3+a-b" has no pre-release part.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    SemVer v;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (v.pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto a = text.find('.');
    const auto b = a == std::string_view::npos ? a : text.find('.', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    if (!number(text.substr(0, a), v.major) || !number(text.substr(a + 1, b - a - 1), v.minor) ||
        !number(text.substr(b + 1), v.patch)) {
        return std::nullopt;
    }
    return v;
}

std::string update_endpoint(std::string_view service_host) {
    std::string host(service_host);
    while (!host.empty() && host.back() == '/') host.pop_back();
    return host + "/ossler/latest.json";
}

bool valid_pubkey(std::string_view pubkey) {
    if (pubkey.size() != 152) return false;
    const auto file = platform::base64_decode(pubkey);
    // The key file: an "untrusted comment:" line, then the key line.
    return file && file->starts_with("untrusted comment:") && file->find('\n') != std::string::npos;
}

const AppConfig & app_config() {
    // Initialised once, even with several threads calling; pointers to it stay valid until the
    // program ends.
    static const AppConfig config = [] {
        AppConfig c;
        c.product_name = "Tavelle Ossler";
        c.package_name = "ossler-desktop";
        c.description = "Tavelle Ossler \u2014 structure any meeting, locally";
        c.version = OSSLER_VERSION;  // the project version of the build
        c.semver = *parse_semver(c.version);
        c.identifier = OSSLER_APP_ID;
        c.dev_url = "http://127.0.0.1:3100";
        c.windows.push_back({"main", "index.html", c.product_name, 1280, 920, 860, 600});
        c.workers = {"bin/tapwell", "bin/lexstamp", "bin/sagebox"};
        c.updater.endpoints = {update_endpoint(OSSLER_SERVICE_HOST)};
        c.updater.pubkey = OSSLER_UPDATER_PUBKEY;
        c.updater.require_signed_version = true;
        return c;
    }();
    return config;
}

}  // namespace assets
