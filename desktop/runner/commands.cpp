/*
 * Connects the local agent commands and the process-wide events to the functions of the runner
 * registry. Each command unpacks its arguments and turns the result into an Outcome. Exit and the
 * end of a pairing both end every live runner and differ only in the reason they pass on, while a
 * settings save lets the live runners check themselves against the new settings.
 */
#include "runner/commands.h"

#include <mutex>

#include "agents/settings.h"
#include "mcp/bridge.h"
#include "runner/registry.h"
#include "shell/hooks.h"

namespace runner {

using commands::Outcome;
using commands::Request;

void install_commands(commands::Routes & r) {
    add_lifecycle_steps();
    r.add("local_agent_join", [](Request & rq) {
        auto joined = join_live(rq.app(), rq.string("sessionId"), rq.string("harness"), rq.strings("topics"),
                                rq.strings("commands"), rq.opt_string("service").value_or(""));
        return joined ? Outcome::success(*joined) : Outcome::failure(joined.error());
    });
    r.add("local_agent_leave", [](Request & rq) {
        // leave reports nothing back, so the command also succeeds when the session has no live
        // runner.
        leave(rq.string("sessionId"));
        return Outcome::success();
    });
    r.add("local_agent_runs", [](Request &) {
        Json list = Json::array();
        for (const auto & row : runs()) list.push_back(to_json(row));
        return Outcome::success(std::move(list));
    });
}

void add_lifecycle_steps() {
    static std::once_flag once;
    std::call_once(once, [] {
        mcp::on_pairing_end(mcp::PairingEnd::Rooms, [] { end_all(EndReason::of(EndReason::Kind::Unpaired)); });
        shell::on_exit(shell::ExitStep::Rooms, "runner::end_all",
                       [] { end_all(EndReason::of(EndReason::Kind::AppExit)); });
        // The save answers the page at once; the runners are told on a thread.
        agents::on_saved([](const agents::AgentsSettings &) { on_a_thread([] { RUNNERS().settings_changed(); }); });
    });
}

}  // namespace runner
