#include "twin/static_files.h"

#include <string>

#include "assets/asset_table.h"
#include "twin/reply.h"

namespace twin {

platform::Status static_file(http::Exchange & ex, std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string rest = path.empty() ? std::string("index.html") : std::string(path);
    for (std::string_view pieces = rest;;) {
        const auto slash = pieces.find('/');
        const std::string_view piece = pieces.substr(0, slash);
        if (piece == "." || piece == "..") return err(ex, 400, "The requested path is invalid.");
        if (slash == std::string_view::npos) break;
        pieces.remove_prefix(slash + 1);
    }
    std::string served = "/" + rest;
    assets::Served file = assets::serve(served);
    if (file.status != 200) {
        served = "/index.html";
        file = assets::serve(served);
    }
    // The build always carries the page; without it there is nothing to answer.
    if (file.status != 200) return platform::fail("the interface page is missing from this build");
    const bool page = served.substr(served.rfind('/') + 1) == "index.html";
    // No page of another site or port may show the view in a frame: a page on
    // any other port of this address is same-site, so the browser would send
    // the admission cookie and the framed view would take clicks meant for
    // the page around it.
    return ex.reply(200,
                    {{"Content-Type", file.content_type},
                     {"Cache-Control", page ? "no-store" : "public, max-age=31536000, immutable"},
                     {"Content-Security-Policy", "frame-ancestors 'none'"},
                     {"X-Frame-Options", "DENY"}},
                    file.body);
}

}  // namespace twin
