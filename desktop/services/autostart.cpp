/*
 * Starts the servers that the saved settings switch on, each on its own detached thread, so a slow
 * or failed start holds up neither the caller nor the other server. The agent endpoint is started
 * through a function that set_endpoint_start must have stored before; until then start_endpoint
 * reports it as not available.
 */
#include <cstdio>
#include <mutex>
#include <thread>

#include "i18n/i18n.h"
#include "services/config.h"
#include "services/endpoint.h"
#include "twin/twin.h"

namespace services {

namespace {

struct Starter {
    std::mutex m;
    EndpointStart start;
};

Starter & starter() {
    // Never deleted, so a detached thread can still use it while the program exits.
    static Starter * s = new Starter;
    return *s;
}

// Runs `work` on a detached thread; a thread that cannot start leaves that
// server off, with the line `failed`.
template <class F>
void detached(F work, const char * failed) {
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::exception & e) {
        std::fprintf(stderr, failed, e.what());
    }
}

}  // namespace

void set_endpoint_start(EndpointStart start) {
    auto & s = starter();
    std::lock_guard lock(s.m);
    s.start = std::move(start);
}

platform::Status start_endpoint(const commands::AppHandle & app, std::uint16_t port) {
    EndpointStart start;
    {
        // Copied under the lock and called after it is released, so a long start does not block
        // set_endpoint_start.
        auto & s = starter();
        std::lock_guard lock(s.m);
        start = s.start;
    }
    if (!start) return platform::fail(i18n::message("native.shell.notAvailable", {{"command", "mcp_start"}}));
    return start(app, port);
}

void autostart(const commands::AppHandle & app) {
    const ServicesConfig c = load();
    if (c.twinServer) {
        detached(
            [app] {
                if (auto t = twin::start(app); !t)
                    std::fprintf(stderr, "services: browser twin autostart failed: %s\n", t.error().c_str());
            },
            "services: browser twin autostart failed: %s\n");
    }
    if (c.mcpServer) {
        detached(
            [app, port = c.mcpPort] {
                if (auto s = start_endpoint(app, port); !s)
                    std::fprintf(stderr, "services: agent endpoint autostart failed: %s\n", s.error().c_str());
            },
            "services: agent endpoint autostart failed: %s\n");
    }
}

}  // namespace services
