/*
 * Opens a view in a fixed order: interface check, loopback socket, secrets, record, server. A
 * failed step returns its message and no View; a finished View stops its server when destroyed.
 */
#include "twin/view.h"

#include <unistd.h>

#include "assets/asset_table.h"
#include "i18n/i18n.h"
#include "twin/secret.h"

namespace twin {

View::View(std::shared_ptr<Twin> twin, std::unique_ptr<http::Server> server)
    : twin_(std::move(twin)), server_(std::move(server)) {}

View::~View() { stop(); }

void View::stop() {
    if (server_) server_->stop();
}

platform::Result<std::shared_ptr<View>> View::open(Options o) {
    if (!assets::find("/index.html")) return platform::fail(i18n::text("native.twin.missing"));
    // Port 0 lets the kernel choose, so local_port must ask for the number before Twin can build
    // its base address.
    auto fd = http::listen_loopback(0);
    if (!fd) return platform::fail(i18n::message("native.twin.bind", {{"reason", fd.error()}}));
    auto port = http::local_port(*fd);
    if (!port) {
        ::close(*fd);
        return platform::fail(port.error());
    }
    // Each secret is drawn only if the one before succeeded; otherwise the error is handed on, so
    // checking `run` covers all three.
    auto link = secret();
    auto cookie = link ? secret() : link;
    auto run = cookie ? secret() : cookie;
    if (!run) {
        ::close(*fd);
        return platform::fail(run.error());
    }
    auto record = std::make_shared<Twin>(*port, std::move(*cookie), std::move(*link), std::move(*run));
    auto services = std::make_shared<const Services>(std::move(o.services));
    http::Server::Options so;
    so.limits = o.limits;
    so.spawn = std::move(o.spawn);
    so.log = log_line;
    // Programs of other users are turned away before they can hold a place.
    so.others_refused = kOthersRefused;
    // The handler shares ownership of the record and services, so they last as long as it does.
    auto server = std::make_unique<http::Server>(
        *fd,
        [record, services](http::Exchange & ex) {
            if (auto s = serve(*record, *services, ex); !s) log_line(s.error());
        },
        std::move(so));
    if (auto s = server->start(); !s) return platform::fail(i18n::message("native.twin.serve", {{"reason", s.error()}}));
    return std::make_shared<View>(std::move(record), std::move(server));
}

}  // namespace twin
