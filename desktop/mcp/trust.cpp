#include "mcp/trust.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "commands/strict_json.h"
#include "deployment/built_in.h"
#include "deployment/deployment.h"
#include "mcp/bridge.h"
#include "mcp/grants.h"
#include "platform/atomic_file.h"
#include "platform/os_error.h"
#include "platform/text.h"
#include "platform/url.h"
#include "settings/settings.h"

namespace trust {

const char * const kNotAWebAddress = "The meeting names a service address that is not a web address.";

namespace {

std::filesystem::path file_path() { return settings::data_dir() / "trusted-services.json"; }

// The approved list of a file's text; nothing when the text is not the
// record (no JSON, a key given twice, not an object or not a list of texts).
std::optional<std::vector<std::string>> parse(const std::string & text) {
    const auto read = commands::parse_strict(text);
    if (!read) return std::nullopt;
    const commands::Json & doc = *read;
    if (!doc.is_object()) return std::nullopt;
    std::vector<std::string> out;
    auto it = doc.find("approved");
    if (it == doc.end()) return out;
    if (!it->is_array()) return std::nullopt;
    for (const auto & o : *it) {
        if (!o.is_string()) return std::nullopt;
        out.push_back(o.get<std::string>());
    }
    return out;
}

platform::Status write(const std::vector<std::string> & approved) {
    const auto path = file_path();
    if (auto s = platform::create_dirs(path.parent_path(), platform::kPrivateFolder); !s) return s;
    commands::Json doc = commands::Json::object();
    doc["approved"] = approved;
    return platform::write_file_atomic(path, doc.dump(2, ' ', false, commands::Json::error_handler_t::replace), platform::kPrivateFile);
}

bool blank(std::string_view text) { return platform::trim_white_space(text).empty(); }

// The list approve and forget change. A file that holds something yet
// cannot be read as the record (a hand edit gone wrong, a read error) still
// holds the approvals the person made: before the fresh file replaces it, it
// is kept beside it as "trusted-services.json.damaged" (an older kept copy
// gives way to it).
platform::Result<std::vector<std::string>> stored_to_change() {
    const auto path = file_path();
    std::error_code error;
    const std::string text = platform::read_file(path, error);
    if (!error) {
        if (blank(text)) return std::vector<std::string>{};
        if (auto list = parse(text)) return *list;
    }
    std::error_code kind_error;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, kind_error)))
        return std::vector<std::string>{};
    auto kept = path;
    kept += ".damaged";
    if (std::rename(path.c_str(), kept.c_str()) != 0) return platform::fail(platform::os_error_text(errno));
    return std::vector<std::string>{};
}

}  // namespace

std::mutex & file_lock() {
    static std::mutex * m = new std::mutex;
    return *m;
}

platform::Result<std::string> origin(std::string_view service) {
    // An address that another reader could take for another host has no
    // origin here, so it is never trusted and never receives the account.
    const auto u = platform::parse_web_address(platform::trim_white_space(service));
    if (!u) return platform::fail(kNotAWebAddress);
    return u->origin();
}

bool trusted_under(std::string_view service, std::string_view configured, std::string_view account) {
    const auto o = origin(service);
    if (!o) return false;
    const auto record = deployment::of(account);
    const auto approved = stored();
    std::vector<std::string_view> candidates{deployment::built_in_service(), configured};
    if (record.announced) candidates.push_back(record.service);
    for (std::string_view c : candidates) {
        if (blank(c)) continue;
        if (auto co = origin(c); co && *co == *o) return true;
    }
    for (const auto & a : approved)
        if (a == *o) return true;
    return false;
}

bool trusted(std::string_view service) {
    const auto state = mcp::bridge_state();
    return trusted_under(service, state.serviceUrl, state.authUrl);
}

platform::Status check(std::string_view service) {
    const auto o = origin(service);
    if (!o) return platform::fail(o.error());
    if (!trusted(service))
        return platform::fail("The Ossler does not send your account to the meeting service at " + *o +
                              ". Approve that service in the Ossler first.");
    return {};
}

commands::Json to_json(const ServiceTrust & t) {
    commands::Json j = commands::Json::object();
    j["origin"] = t.origin;
    j["trusted"] = t.trusted;
    return j;
}

platform::Result<ServiceTrust> service_trust(std::string_view service) {
    auto o = origin(service);
    if (!o) return platform::fail(o.error());
    return ServiceTrust{*o, trusted(service)};
}

std::vector<std::string> stored() {
    const auto text = platform::read_file(file_path());
    if (!text) return {};
    return parse(*text).value_or(std::vector<std::string>{});
}

platform::Result<std::string> approve(std::string_view service) {
    auto o = origin(service);
    if (!o) return o;
    std::lock_guard lock(file_lock());
    auto read = stored_to_change();
    if (!read) return platform::fail(read.error());
    auto list = std::move(*read);
    for (const auto & a : list)
        if (a == *o) return o;
    list.push_back(*o);
    if (auto s = write(list); !s) return platform::fail(s.error());
    return o;
}

platform::Status forget(std::string_view given) {
    std::lock_guard lock(file_lock());
    auto read = stored_to_change();
    if (!read) return platform::fail(read.error());
    auto list = std::move(*read);
    std::erase_if(list, [&](const std::string & a) { return a == given; });
    if (auto s = write(list); !s) return s;
    mcp::drop_grants_at(given);
    return {};
}

platform::Status service_trust_forget(std::string_view given) { return forget(given); }

}  // namespace trust
