// The browser view: the whole interface in an ordinary browser on this
// computer, served on the loopback address at a port new with each start
// (see view.h). A one-time link admits one browser, which then holds the
// admission cookie for the life of the process; /api/ routes mirror the
// interface commands.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "commands/app.h"
#include "commands/json.h"
#include "commands/routes.h"
#include "platform/result.h"

namespace twin {

// The reply header in which the view names its run (see Twin::run_mark).
inline constexpr const char * kRunHeader = "X-Ossler-Run";

// The running view's record: port, base address, the cookie secret, the run
// mark and the waiting one-time link. Only the link changes while the view
// runs.
class Twin {
public:
    Twin(std::uint16_t port, std::string cookie_secret, std::string link_secret, std::string run_mark);

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>": the only Origin accepted on writing
    // requests, and the prefix of the link.
    const std::string & base() const { return base_; }
    const std::string & cookie_secret() const { return cookie_secret_; }
    // A random value made once per start, sent in the kRunHeader field of
    // every reply to a program of this user at the view's own address. A tab
    // left open after the program quit still sends to this port, where any
    // program may listen then; the page holds the value of the replies it
    // first got and takes a reply without it as no answer.
    const std::string & run_mark() const { return run_mark_; }

    // base + "/?k=" + the waiting link secret; makes a new secret when the
    // last one was used. Fails only when the random source fails.
    platform::Result<std::string> boot_url();

    // Uses up the waiting link when `k` is its secret; false otherwise.
    bool use_link(std::string_view k);

private:
    const std::uint16_t port_;
    const std::string base_;
    const std::string cookie_secret_;
    const std::string run_mark_;
    std::mutex link_mu_;
    std::optional<std::string> link_;
};

// What the routes reach outside the view: the command handlers they mirror,
// the application handle, and the shell's two counters that the polling
// routes read.
struct Services {
    const commands::Routes * routes = nullptr;
    commands::AppHandle app;
    std::function<commands::Json()> menubar_acts;  // {show, stop, restart, close}
    std::function<std::uint64_t()> close_asks;
};

// The process's view, started once: later calls answer the same record.
// Fails with the catalogue texts of a missing interface, an unusable port
// or a server that cannot run, or "OS CSPRNG unavailable".
platform::Result<std::shared_ptr<Twin>> start(commands::AppHandle app);

// The running view, or null.
std::shared_ptr<Twin> running();

// Stops serving (for the shell's exit path); running() is null afterwards.
void stop();

// Binds the commands of this module: twin_port and open_in_browser.
void install_commands(commands::Routes & routes);

// How the program's view reaches the shell's counters; set by the shell
// before the view starts (unset: every count is 0).
void set_shell_counters(std::function<commands::Json()> menubar_acts, std::function<std::uint64_t()> close_asks);

}  // namespace twin
