/*
 * Turns the text of a release manifest into a Release and puts two semantic versions in order.
 * read_manifest checks the version first, then settles on one JSON object, either the platform's
 * entry or the document itself, and takes url and signature from that object alone. compare works
 * on versions that are already parsed, with split_dots and numeric serving its pre-release part.
 * No state is kept between calls.
 */
#include "updates/manifest.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "commands/json.h"

namespace updates {

namespace {

constexpr const char * kInvalid = "Could not fetch a valid release JSON from the remote";

using commands::text_member;

// The fields are views into s, so its text must outlive them. "rc.1" gives "rc" and "1"; an empty
// string gives one empty field.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto dot = s.find('.');
        out.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return out;
        s.remove_prefix(dot + 1);
    }
}

// The whole field must be a number: "12a" stops at the "a", so the end-pointer check fails and the
// field counts as text.
bool numeric(std::string_view s, unsigned long long & value) {
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), value);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

int compare(const assets::SemVer & a, const assets::SemVer & b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A release ranks above its pre-releases; pre-releases compare field by field.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
    const auto x = split_dots(a.pre), y = split_dots(b.pre);
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        unsigned long long m = 0, n = 0;
        const bool xn = numeric(x[i], m), yn = numeric(y[i], n);
        if (xn && yn) {
            // Compared as numbers, so rc.2 ranks below rc.10; as text the order would be the
            // reverse.
            if (m != n) return m < n ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric fields rank below text fields
        } else if (x[i] != y[i]) {
            return x[i] < y[i] ? -1 : 1;
        }
    }
    // The shared fields are equal here, so the longer list ranks higher: 1.0.0-rc comes before
    // 1.0.0-rc.1.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    return 0;
}

platform::Result<Release> read_manifest(std::string_view body, std::string_view platform_key) {
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
    // turns into a failure.
    const auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return platform::fail(kInvalid);
    Release r;
    auto version = text_member(doc, "version");
    if (!version) return platform::fail(kInvalid);
    // A leading "v" is accepted as many release tools write it.
    if (version->starts_with('v')) version->erase(0, 1);
    if (!assets::parse_semver(*version)) return platform::fail(kInvalid);
    r.version = *version;
    r.notes = text_member(doc, "notes");
    r.pub_date = text_member(doc, "pub_date");

    const nlohmann::json * entry = &doc;
    // Once "platforms" is present, url and signature at the top level are no fallback: a missing
    // platform entry is an error.
    if (auto platforms = doc.find("platforms"); platforms != doc.end()) {
        if (!platforms->is_object()) return platform::fail(kInvalid);
        auto it = platforms->find(std::string(platform_key));
        if (it == platforms->end() || !it->is_object())
            return platform::fail("the platform `" + std::string(platform_key) + "` was not found on the response `platforms` object");
        entry = &*it;
    }
    auto url = text_member(*entry, "url");
    if (!url) return platform::fail("the `url` field was not set on the updater response");
    auto signature = text_member(*entry, "signature");
    if (!signature) return platform::fail("the `signature` field was not set on the updater response");
    r.url = std::move(*url);
    r.signature = std::move(*signature);
    return r;
}

}  // namespace updates
