/*
 * Opens web addresses through xdg-open and builds the engine status record. Both forms of
 * open_external filter the text through external_address first, so the opener is handed only the
 * rewritten http or https address, and they differ in whether they wait to see the opener fail.
 */
#include "commands/shell_ops.h"

#include <cstdio>

#include "i18n/i18n.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/url.h"

namespace commands {

std::optional<std::string> external_address(std::string_view url) {
    auto parsed = platform::parse_url(platform::trim_white_space(url));
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host || parsed->host->empty())
        return std::nullopt;
    return parsed->href();
}

platform::Status open_external(std::string_view url) {
    auto address = external_address(url);
    if (!address) return platform::fail("Only HTTP and HTTPS URLs can be opened externally.");
    // The address may carry a secret (the browser view's one-time link):
    // whatever the opener prints about it stays out of our log.
    return platform::spawn_detached({"xdg-open", {*address}, {}, {}}, platform::Streams::Null);
}

platform::Status open_external(std::string_view url, std::chrono::milliseconds wait) {
    auto address = external_address(url);
    if (!address) return platform::fail("Only HTTP and HTTPS URLs can be opened externally.");
    const auto ended = platform::spawn_glancing({"xdg-open", {*address}, {}, {}}, platform::Streams::Null, wait);
    // What went wrong is logged without the address, which may carry a secret.
    if (!ended) {
        std::fprintf(stderr, "[shell] xdg-open could not be started: %s\n", ended.error().c_str());
        return platform::fail(i18n::text("native.shell.noBrowser"));
    }
    // An empty inner value means the opener was still running when `wait` ran out, which counts as
    // success, as does status 0.
    if (*ended && **ended != 0) {
        std::fprintf(stderr, "[shell] xdg-open ended with status %d: no browser opened the page\n", **ended);
        return platform::fail(i18n::text("native.shell.noBrowser"));
    }
    return {};
}

Json engine_status_record(const std::optional<EngineFound> & found) {
    Json j = Json::object();
    // With nothing found, flavor and model are null and the hint is the missing-engine text; a
    // found engine has its problem as hint, or null when it is ready.
    j["ready"] = found.has_value() && !found->problem;
    j["flavor"] = found ? Json(platform::lossy_utf8(found->flavor)) : Json(nullptr);
    j["model"] = found ? Json(platform::lossy_utf8(found->model)) : Json(nullptr);
    j["hint"] = !found ? Json(i18n::text("native.engine.missing")) : found->problem ? Json(*found->problem) : Json(nullptr);
    return j;
}

}  // namespace commands
