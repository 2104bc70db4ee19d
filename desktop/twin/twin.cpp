/*
 * Keeps at most one admission link waiting: boot_url repeats the same address until use_link
 * consumes its secret. Both lock link_mu_, so one link cannot admit two requests.
 */
#include "twin/twin.h"

#include "twin/request.h"
#include "twin/secret.h"

namespace twin {

Twin::Twin(std::uint16_t port, std::string cookie_secret, std::string link_secret, std::string run_mark)
    : port_(port),
      base_("http://127.0.0.1:" + std::to_string(port)),
      cookie_secret_(std::move(cookie_secret)),
      run_mark_(std::move(run_mark)),
      link_(std::move(link_secret)) {}

platform::Result<std::string> Twin::boot_url() {
    std::lock_guard lock(link_mu_);
    if (!link_) {
        auto fresh = secret();
        if (!fresh) return platform::fail(fresh.error());
        link_ = std::move(*fresh);
    }
    return base_ + "/?k=" + *link_;
}

bool Twin::use_link(std::string_view k) {
    std::lock_guard lock(link_mu_);
    // A wrong `k` leaves the link waiting for its rightful holder.
    if (!link_ || !same_secret(*link_, k)) return false;
    link_.reset();
    return true;
}

}  // namespace twin
