// The gate every request passes, then the routes or the interface files.
#include <unistd.h>

#include <cstdio>

#include "i18n/i18n.h"
#include "twin/reply.h"
#include "twin/request.h"
#include "twin/routes/route.h"
#include "twin/static_files.h"
#include "twin/view.h"

namespace twin {

namespace {

constexpr std::string_view kCookie = "tavelle_twin";

bool writes(const std::string & method) { return method == "POST" || method == "PUT" || method == "DELETE"; }

}  // namespace

void log_line(const std::string & text) { std::fprintf(stderr, "twin: %s\n", text.c_str()); }

platform::Status serve(Twin & twin, const Services & services, http::Exchange & ex) {
    const std::string & method = ex.method();
    const std::string_view path = ex.path();

    // Only programs of the user who runs the Ossler: the link and the cookie
    // can be seen or caught by another user of this computer (a browser sends
    // the cookie to every port of this address), the socket's owner cannot.
    if (const auto uid = ex.peer_uid(); !uid || *uid != ::geteuid())
        return err(ex, 403, kOthersRefused);
    if (auto host = ex.header("Host"); !host || !http::own_host(*host, twin.port()))
        return err(ex, 403, "The browser view answers only at its own address.");
    // From here on every reply names this run, so that a tab left open after
    // the program quit knows another server at this port for what it is.
    ex.add_reply_header({kRunHeader, twin.run_mark()});

    // Texts of the answer in the language of the page that asks.
    const auto cookie = ex.header("Cookie");
    std::optional<i18n::ScopedLocale> language;
    if (cookie)
        if (auto locale = page_locale(*cookie)) language.emplace(*locale);

    // The one-time link trades its secret for the cookie, once.
    if (method == "GET" && (path == "/" || path == "/index.html")) {
        if (auto k = query(ex.target(), "k")) {
            if (!twin.use_link(*k)) return err(ex, 403, i18n::text("native.twin.linkUsed"));
            return ex.reply(303,
                            {{"Content-Type", "text/plain; charset=UTF-8"},
                             {"Location", "/"},
                             {"Set-Cookie", std::string(kCookie) + "=" + twin.cookie_secret() +
                                                "; Path=/; HttpOnly; SameSite=Strict"}},
                            "");
        }
    }
    if (!cookie || !cookie_matches(*cookie, kCookie, twin.cookie_secret()))
        return err(ex, 401, i18n::text("native.twin.openFromApp"));
    if (writes(method)) {
        if (auto origin = ex.header("Origin"); origin && *origin != twin.base())
            return err(ex, 403, "Cross-origin requests are not allowed.");
    }
    // A page on another port of this address is the same site to a browser,
    // which sends it the cookie with an image or a script that names no
    // Origin; reading routes do things as well (one makes the agent
    // identity). The browser marks such requests, and the routes answer only
    // the view's own page and the address bar.
    if (path.starts_with("/api/")) {
        if (auto site = ex.header("Sec-Fetch-Site"); site && *site != "same-origin" && *site != "none")
            return err(ex, 403, "Cross-origin requests are not allowed.");
    }

    routes::Ctx ctx{ex, services, twin};
    if (path.starts_with("/api/")) {
        for (auto group : {routes::vault_routes, routes::job_routes, routes::app_routes, routes::agent_routes})
            if (auto taken = group(ctx)) return *taken;
    }
    if (method == "GET") return static_file(ex, path);
    return err(ex, 404, "The requested resource was not found.");
}

}  // namespace twin
