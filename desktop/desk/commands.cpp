/*
 * Connects the desk to the program's command table and its start-up, exit and pairing hooks.
 */
#include "desk/commands.h"

#include <mutex>

#include "agents/check.h"
#include "desk/check.h"
#include "desk/desk.h"
#include "mcp/bridge.h"
#include "shell/app.h"
#include "shell/hooks.h"

namespace desk {

using commands::Outcome;
using commands::Request;

void install_commands(commands::Routes & r) {
    add_lifecycle_steps();
    r.add("local_agent_desk", [](Request & rq) {
        // Success means that a tick was started on its own thread, not that a job was found or
        // answered.
        auto started = take_at(rq.app(), rq.string("service"));
        return started ? Outcome::success() : Outcome::failure(started.error());
    });
}

void add_lifecycle_steps() {
    static std::once_flag once;
    std::call_once(once, [] {
        agents::set_self_test([](harness::Harness h) { return check(h); });
        mcp::on_pairing_end(mcp::PairingEnd::Desk, [] { cancel(); });
        // The app handle is asked for when the step runs, not when it is registered.
        shell::on_setup(shell::SetupStep::Desk, "desk::start", [] { start(shell::current_app()); });
        shell::on_exit(shell::ExitStep::Desk, "desk::cancel_now", [] { cancel_now(); });
    });
}

}  // namespace desk
